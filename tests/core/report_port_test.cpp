// The report port: a handler's report reaches whatever is installed behind the port, printed
// and addressed as the MQTT client would send it; with nothing installed it is dropped.
#include "core/json_util.h"
#include "core/report.h"
#include "identity/device_id.h"
#include "media/audio.h"
#include "report_recorder.h"

#include <cstring>
#include <gtest/gtest.h>

using testsupport::RecordedReport;
using testsupport::ReportRecorder;

TEST(ReportPort, HandlersReportThroughWhateverIsInstalled)
{
	std::strcpy(g_pure_topic, "SM010100000001");
	ReportRecorder recorder;

	JsonPtr doc(cJSON_CreateObject());
	cJSON_AddStringToObject(doc.get(), "a", "b");
	report_json("dev2app/SM010100000001", doc.get());
	report_json("t/formatted", doc.get(), true);
	report_text("SM010100000001", "hello", 3);
	// The audio player's 3001: body first, head last, on the bare identifier.
	audioplay_send_mqtt();

	auto got = recorder.reports();
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(got[0], (RecordedReport{"dev2app/SM010100000001", R"({"a":"b"})"}));
	EXPECT_EQ(got[1], (RecordedReport{"t/formatted", "{\n\t\"a\":\t\"b\"\n}"}));
	EXPECT_EQ(got[2], (RecordedReport{"SM010100000001", "hel"}));
	EXPECT_EQ(got[3].topic, "SM010100000001");
	EXPECT_EQ(got[3].text.rfind(R"({"body":{"type":"audio",)", 0), 0u) << got[3].text;
	EXPECT_NE(got[3].text.find(R"("head":{"message_type":3001}})"), std::string::npos) << got[3].text;
}

TEST(ReportPort, NothingInstalledDropsEveryReport)
{
	ReportRecorder recorder;
	report_port_clear();
	JsonPtr doc(cJSON_CreateObject());
	report_json("t", doc.get());
	report_text("t", "x", 1);
	report_backend(doc.get(), 3004);
	EXPECT_TRUE(recorder.reports().empty());
	EXPECT_EQ(cJSON_GetObjectItem(doc.get(), "head"), nullptr); // the document is left alone
}
