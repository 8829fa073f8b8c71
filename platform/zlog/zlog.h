/* Our logging library: the four calls of zlog that the controller makes, over zlog's
 * configuration format ([global], [formats], [rules]). zlog is not packaged for Debian 12
 * and reads "30D" and "%ms" inside "%d(...)" differently from what our configuration means,
 * so this library stands in for it on the PC and on the board.
 *
 * Called by the logging front-end (modules/logger/mylog): zlog_init and zlog_get_category at
 * start-up on the main thread, vzlog from any thread, zlog_drain before a reboot, zlog_fini at
 * the end. It owns the log files named by the rules (one descriptor each, opened with
 * O_APPEND) and their archives, their record buffers in shared memory and its writer thread.
 *
 * The configuration, as far as this library reads it:
 *
 *   [global]
 *   strict init = true        true: an output that cannot be opened fails zlog_init
 *   buffer min = 1024         first size of each thread's record buffer
 *   buffer max = 2MB          longest record; a longer one is cut (see below)
 *   default format = "..."    format of rules that name none
 *   file perms = 600          octal mode of a created log file (the umask applies)
 *   [formats]
 *   name = "format"
 *   [rules]
 *   category.level  "file" [, size] [; format name]
 *
 * Sizes take the units K, M, G (powers of 1000) and KB, MB, GB (powers of 1024), any case.
 * A selector's category is a name or "*" (every category); its level is "*" (every level),
 * a level name (that level and the ones above), "=name" (only that level) or "!name" (every
 * level but that one); level names are debug, info, notice, warn, error, fatal, any case.
 * "#" starts a comment outside double quotes; inside a quoted text \" is a quote and \\ a
 * backslash. Anything else (unknown section, key, level, format name, specifier, a missing
 * quote) makes zlog_init fail with "zlog: <file>:<line>: <why>" on standard error.
 *
 * Conversion specifiers, each with optional "-" (align left), width and ".precision":
 *   %d(pattern)  local time through strftime; %ms inside the pattern gives the milliseconds
 *   %d           the same as %d(%Y-%m-%d %H:%M:%S)
 *   %ms          milliseconds, three digits
 *   %V / %v      level name in upper / lower case
 *   %c %F %L %U  category, source file, source line, function
 *   %m %n %p %%  the message, a newline, the process id, a percent sign
 * The strftime part of a time stamp is formatted at most once per second per thread
 * (localtime_r, cached); only the milliseconds change between records of one second.
 *
 * Records: each record is formatted into its thread's buffer. A record longer than "buffer
 * max" is cut to buffer max bytes at a UTF-8 character boundary; when its format ends with a
 * newline, the cut record still ends with one.
 *
 * Buffered writing (zlog_set_buffer before zlog_init): each log file gets a record buffer in
 * shared memory, the file "<dir>/zlog-<hash of the log path>.ring" (dir is meant to be a
 * tmpfs such as /dev/shm: no writes to the card, and it outlives the process). The thread
 * that logs only copies its record in and never waits for the file; the library's writer
 * thread writes the records, many to a write(2) (at most 64 KiB, never across a local day or
 * a renaming point), whole and in the order they were copied in, through the same rotation
 * and space limit as single records. It sleeps until a record comes, then lets records
 * gather for up to a second (not after a quarter second without a write: that burst is
 * whole when the writer runs); an error or fatal record, a drain, closing or a half-full
 * buffer make it write at once. A record is cut to a quarter of the buffer if that is less than
 * buffer max. A full buffer drops the newest records, and once the file takes writes again
 * the writer puts "log: N records dropped while the log file did not take writes for S s"
 * (warn level, in the file's format) where they were dropped. A record's space is freed only
 * after its write returned: when the process dies, the next zlog_init writes what was
 * committed and not yet written, in order, before anything else; a record half copied at the
 * instant of the kill is left out. The buffer keeps where in the log file the batch being
 * written starts, and the salvage frees what it wrote in the file as it goes, so that a kill
 * at any instant (between a write and the release of its space, or during the salvage)
 * writes no record twice. The buffer's file is taken only when it is a regular file of this
 * user, of mode 0600 and with one link (else a line says why and the records are written
 * directly); one whose header or records do not fit the file is not salvaged but renamed to
 * "<file>.untrusted.<n>", with a line saying why and how many records could be read. Its
 * pages are reserved when it is made: a tmpfs without room is refused then, and one that
 * fills later cannot fault a record. A buffer size of 0 with a directory still writes what
 * an earlier run left there. zlog_fini waits for the writer (ZLOG_CLOSE_WAIT_MS at
 * most) and deletes an emptied buffer's file. Without buffering, each record is written with
 * one write(2) under the file's lock by the thread that logs it, so records of different
 * threads never interleave.
 *
 * Gathering (zlog_gather_begin) with buffered writing: a gathering thread's records wake the
 * writer only at its next flush (the end of its burst, so that the writer wakes once for it),
 * errors and a half-full buffer at once.
 *
 * Gathering, for files written directly: while a thread gathers, its records are formatted as above
 * but kept in a buffer of that thread, and zlog_gather_flush writes them with one write(2)
 * per output, through the same rotation and space limit as a single record (the batch is
 * dated by its first record). A record of level error or above is written at once, together
 * with what was gathered before it; a batch that would pass 64 KiB is written first. So the
 * records stay whole and in the thread's order, and a crash loses at most what the thread
 * gathered since its last flush.
 *
 * The size field of a rule:
 *   "<N>D"  daily files kept N days (our configuration's "30D": daily log files, 30 days).
 *           At the first record of a new local day the file is renamed to
 *           "<file>.<YYYYMMDD>", the day that it holds, and a new file is opened. A file
 *           that already holds records of an earlier day when the library opens it (the
 *           board was off over midnight) is renamed at its first record in the same way.
 *           At start-up and at each renaming, files "<file>.<YYYYMMDD>" (or
 *           "<file>.<YYYYMMDD>.<n>", used when the name is taken) whose day lies more than
 *           N days before today are deleted: on 2027-01-21 with N = 30 the oldest kept
 *           archive is that of 2026-12-22. So the log holds at most N + 1 days. Today is
 *           the clock's: a record dated later than the clock (salvaged) still starts a
 *           renaming, but the new file's day and the archives kept go by the clock.
 *           With a space limit (zlog_set_space_limit), the file and its archives together
 *           stay within that many bytes: when a record would take the file past a quarter of
 *           the limit, the file is renamed early into the next numbered archive of its day,
 *           "<file>.<YYYYMMDD>.1", ".2", ..., and when a record would take the file and its
 *           archives past the limit, the oldest archives are deleted first (by day, and
 *           within a day the unnumbered one, then by number). So the total never passes the
 *           limit by more than the record being written, and only when no archive is left.
 *           A day's first archive is the unnumbered one when the day needed no early
 *           renaming; the daily renaming of a day that has archives takes the next number.
 *   "<bytes>" (e.g. "10MB")  when a record would take the file past that size, the file is
 *           renamed to "<file>.1" (replacing the previous one) and a new one opened: at most
 *           twice the size is kept.
 *   "0" or no size field    the file is never rotated.
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <time.h>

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
 * standard error) when the file cannot be read or is malformed, when an output cannot be
 * opened under strict init, or when the library is already open. */
int zlog_init(const char* confpath);

/* The category of that name, or NULL while the library is closed. The handle stays valid for
 * the life of the process; while the library is closed, records given to it are dropped. */
zlog_category_t* zlog_get_category(const char* cname);

/* Number of rules that send this category's records to an output: 0 when nothing it logs
 * is written anywhere (a configuration without a rule for it). 0 for NULL. */
int zlog_category_rules(const zlog_category_t* category);

/* Formats and writes one record to every output whose rule matches category and level. */
void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func,
	   size_t funclen, long line, int level, const char* format, va_list args);

/* Gathering of the calling thread's records (see above). Begin and end nest; the outermost
 * end writes what is gathered. Flush writes it and goes on gathering; without anything
 * gathered it takes no lock and makes no system call. */
void zlog_gather_begin(void);
void zlog_gather_end(void);
void zlog_gather_flush(void);

/* Buffered writing (see above) for the next zlog_init: the directory of the record buffers and
 * the bytes of each; NULL, "" or 0 for none (the default). Call it before zlog_init. */
void zlog_set_buffer(const char* dir, size_t bytes);

/* Waits until every record made before the call is in its file, at most timeout_ms: 0 when
 * they are (or nothing is buffered), -1 when the time ran out (what is left stays in the
 * buffer, for the writer or the next start). For the thread about to end the process. */
int zlog_drain(int timeout_ms);

/* The longest zlog_fini and the end of the process wait for the writer, in milliseconds: a
 * card stalled for good must not hold the exit. */
#define ZLOG_CLOSE_WAIT_MS 3000

/* Closes the outputs and releases the library (writing the calling thread's gathered
 * records first; other threads' gathered records are dropped). */
void zlog_fini(void);

/* Bound, in bytes, on the disk space that each daily log file takes together with its
 * archives; 0 (the default) for none. Read by the next zlog_init; call it before. */
void zlog_set_space_limit(unsigned long long bytes);

/* Test seam: the clock that stamps records and drives the daily rotation (a wall clock in
 * the manner of clock_gettime(CLOCK_REALTIME)). NULL restores the real clock. Production
 * code never calls it. */
typedef void (*zlog_clock_fn)(struct timespec* now);
void zlog_set_clock_for_test(zlog_clock_fn clock);

/* Test seam: how long the writer lets records gather before it writes them (milliseconds; -1
 * restores the second). Production code never calls it. */
void zlog_set_gather_ms_for_test(int ms);

/* Test seam: called after each write of buffered records has returned and before their space
 * is freed, by the writer thread and by the salvage in zlog_init (NULL: none). A crash test
 * holds the process there to kill it. Production code never calls it. */
void zlog_set_written_hook_for_test(void (*hook)(void));

#ifdef __cplusplus
}
#endif
