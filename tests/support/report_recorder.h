// A recorder behind core's report port, for suites where a broker is not the point: every
// report a handler sends is kept as (topic, text), printed as the MQTT client would print it.
// One recorder at a time; on destruction the MQTT client is put back behind the port.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

struct RecordedReport {
	std::string topic;
	std::string text;
	bool operator==(const RecordedReport&) const = default;
};

class ReportRecorder {
public:
	ReportRecorder();
	~ReportRecorder();
	ReportRecorder(const ReportRecorder&) = delete;
	ReportRecorder& operator=(const ReportRecorder&) = delete;

	std::vector<RecordedReport> reports() const;
};

} // namespace testsupport
