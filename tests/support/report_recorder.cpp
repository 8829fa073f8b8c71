// The report recorder: three port functions that print like the MQTT client and keep the text.
#include "report_recorder.h"

#include "core/json_util.h"
#include "core/report.h"
#include "identity/device_id.h"
#include "messaging/mqtt_client.h"

#include <cstring>

namespace testsupport {
namespace {

std::mutex s_lock;                       // guards s_reports
std::vector<RecordedReport> s_reports;   // what the handlers reported, in order

void record_text(const char* topic, const char* text, std::size_t len)
{
	std::lock_guard<std::mutex> guard(s_lock);
	s_reports.push_back({topic ? topic : "", std::string(text, len)});
}

void record_json(const char* topic, const cJSON* doc, bool formatted)
{
	JsonText text(formatted ? cJSON_Print(doc) : cJSON_PrintUnformatted(doc));
	if (text)
		record_text(topic, text.get(), std::strlen(text.get()));
}

void record_backend(cJSON* doc, int32_t message_type)
{
	cJSON* head = cJSON_AddObjectToObject(doc, "head");
	cJSON_AddNumberToObject(head, "message_type", message_type);
	record_json(mqtt_topic_pure_number(), doc, false);
}

} // namespace

ReportRecorder::ReportRecorder()
{
	{
		std::lock_guard<std::mutex> guard(s_lock);
		s_reports.clear();
	}
	report_port_install(report_port{record_text, record_json, record_backend});
}

ReportRecorder::~ReportRecorder()
{
	mqtt_report_port_install();
}

std::vector<RecordedReport> ReportRecorder::reports() const
{
	std::lock_guard<std::mutex> guard(s_lock);
	return s_reports;
}

} // namespace testsupport
