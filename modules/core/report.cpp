// The report port's three function pointers, read on every report without a lock.
#include "core/report.h"

#include <atomic>

namespace {

using text_fn = void (*)(const char*, const char*, std::size_t);
using json_fn = void (*)(const char*, const cJSON*, bool);
using backend_fn = void (*)(cJSON*, int32_t);

std::atomic<text_fn> s_text{nullptr};        // installed text publisher
std::atomic<json_fn> s_json{nullptr};        // installed document publisher
std::atomic<backend_fn> s_backend{nullptr};  // installed back-end report publisher

} // namespace

void report_port_install(const report_port& port)
{
	s_text.store(port.text, std::memory_order_relaxed);
	s_json.store(port.json, std::memory_order_relaxed);
	s_backend.store(port.backend, std::memory_order_relaxed);
}

void report_port_clear()
{
	report_port_install(report_port{nullptr, nullptr, nullptr});
}

void report_text(const char* topic, const char* text, std::size_t len)
{
	if (text_fn f = s_text.load(std::memory_order_relaxed))
		f(topic, text, len);
}

void report_json(const char* topic, const cJSON* doc, bool formatted)
{
	if (json_fn f = s_json.load(std::memory_order_relaxed))
		f(topic, doc, formatted);
}

void report_backend(cJSON* doc, int32_t message_type)
{
	if (backend_fn f = s_backend.load(std::memory_order_relaxed))
		f(doc, message_type);
}
