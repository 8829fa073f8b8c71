/* Our logging library: the four calls of zlog that the controller makes, over zlog's
 * configuration format ([global], [formats], [rules]). zlog is not packaged for Debian 12
 * and reads "30D" and "%ms" inside "%d(...)" differently from what our configuration means,
 * so this library stands in for it on the PC and on the board. */
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

enum {
	ZLOG_LEVEL_DEBUG = 20,
	ZLOG_LEVEL_INFO = 40,
	ZLOG_LEVEL_NOTICE = 60,
	ZLOG_LEVEL_WARN = 80,
	ZLOG_LEVEL_ERROR = 100,
	ZLOG_LEVEL_FATAL = 120,
};

/* Reads the configuration file and opens its outputs. 0 on success, -1 (with a line on
 * standard error) when the file cannot be read or is malformed. */
int zlog_init(const char* confpath);

/* The category of that name, or NULL before zlog_init. */
zlog_category_t* zlog_get_category(const char* cname);

/* Formats and writes one record to every output whose rule matches category and level. */
void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func,
	   size_t funclen, long line, int level, const char* format, va_list args);

/* Closes the outputs and releases the library. */
void zlog_fini(void);

#ifdef __cplusplus
}
#endif
