// The authorization state machine, driven in-process through the dispatcher. A verification
// request shows as a new correlation identifier in g_only_id_middle (no broker here; the
// exchange over a real broker is in mqtt_client_test).
#include "messaging_fixture.h"

#include "app/threads.h"
#include "messaging/auth.h"
#include "motion/device_control.h"
#include "transcript.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

using namespace testsupport;
using namespace messagingtest;

namespace {

const char* const DRIVE = R"("pwm_ctrl":{"type":1,"mode":9,"val":7},"pin_setctrl":{})";

class Auth : public MessagingTest {
protected:
	void SetUp() override
	{
		MessagingTest::SetUp();
		g_device_type = 0;   // no model: the command only lands in g_valt
	}

	// One gated drive command; true when it ran.
	bool drive(const std::string& token, long offset = 3600)
	{
		g_valt[2] = 0;
		receive(gated(3, token, DRIVE, offset));
		return g_valt[2] == 7;
	}
	std::string request_id() const { return g_only_id_middle; }
};

// The life of the gate, step by step (each row runs after the previous one). The expected
// values follow the gate's table: the first command passes and is verified at once, verdicts
// decide the following commands, a refusal holds until an acceptance, the 60 s rule re-asks.
TEST_F(Auth, LifecycleTable)
{
	enum Kind { DRIVE_CMD, ACCEPT_LATEST, REFUSE_LATEST, ACCEPT_OLD, SET_COUNT };
	struct Step {
		Kind kind;
		const char* token;   // DRIVE_CMD only
		int count;           // SET_COUNT only
		bool runs;           // DRIVE_CMD: the command ran
		bool request;        // a new verification request went out
		int verdict_rc;      // ACCEPT/REFUSE: message2006_verify's result
	};
	const Step steps[] = {
		{SET_COUNT, nullptr, 12001, false, false, 0},    // the first 5 ms tick after start
		{DRIVE_CMD, "tokA", 0, true, true, 0},           // first command: runs, verified at once
		{DRIVE_CMD, "tokA", 0, true, false, 0},
		{ACCEPT_LATEST, nullptr, 0, false, false, 0},
		{DRIVE_CMD, "tokA", 0, true, false, 0},
		{REFUSE_LATEST, nullptr, 0, false, false, 2},
		{DRIVE_CMD, "tokA", 0, false, false, 0},         // refused until an acceptance
		{SET_COUNT, nullptr, 12000, false, false, 0},
		{DRIVE_CMD, "tokA", 0, false, false, 0},         // 12000 is not more than 60 s
		{SET_COUNT, nullptr, 12001, false, false, 0},
		{DRIVE_CMD, "tokA", 0, false, true, 0},          // re-asked, still refused
		{ACCEPT_OLD, nullptr, 0, false, false, 2},       // answers an earlier request: refusal
		{DRIVE_CMD, "tokA", 0, false, false, 0},
		{ACCEPT_LATEST, nullptr, 0, false, false, 0},
		{DRIVE_CMD, "tokA", 0, true, false, 0},          // the acceptance opens the next command
		{DRIVE_CMD, "tokB", 0, true, true, 0},           // token change: request for B
		{DRIVE_CMD, "tokC", 0, true, false, 0},          // C becomes the reference, no request
		{DRIVE_CMD, "tokC", 0, true, false, 0},
		{DRIVE_CMD, "tokD", 0, true, true, 0},
	};
	std::string previous_id;
	std::set<std::string> ids;
	int index = 0;
	for (const Step& step : steps) {
		SCOPED_TRACE("step " + std::to_string(index++));
		std::string before = request_id();
		switch (step.kind) {
		case SET_COUNT:
			g_verify_count.store(step.count);
			break;
		case DRIVE_CMD:
			EXPECT_EQ(drive(step.token), step.runs);
			break;
		case ACCEPT_LATEST:
		case REFUSE_LATEST:
		case ACCEPT_OLD: {
			std::string id = step.kind == ACCEPT_OLD ? previous_id : request_id();
			JsonPtr body(cJSON_Parse(("{\"status\":\"" + std::string(step.kind == REFUSE_LATEST ? "0" : "1") +
						  "\",\"only_id\":\"" + id + "\"}").c_str()));
			EXPECT_EQ(message2006_verify(body.get()), step.verdict_rc);
			break;
		}
		}
		std::string after = request_id();
		EXPECT_EQ(after != before, step.request);
		if (after != before) {
			EXPECT_EQ(g_verify_count.load(), 0);  // the 60 s clock restarts with each request
			previous_id = before;
			ids.insert(after);
		}
	}
	EXPECT_EQ(ids.size(), 4u);
	// A change sends a request and leaves the reference waiting: the next token becomes it.
	EXPECT_STREQ(g_secret_key, "tokC");
	EXPECT_EQ(g_secret_key_index, 1);
}

// The log of each path through the gate and the verdict handler, record by record: the
// dispatcher's lines around it, the reference taken or changed, the clock and expiry lines, the
// request's fresh identifier, the re-verification and the counter after its reset, the verdicts.
TEST_F(Auth, Transcript)
{
	const std::string future = std::to_string(static_cast<long long>(std::time(nullptr)) + 3600);
	const std::string past = std::to_string(static_cast<long long>(std::time(nullptr)) - 10);
	const std::string drive_fields = std::string(R"("pwm_ctrl":{"type":1,"mode":9,"val":7},"pin_setctrl":{})");
	auto command = [&](const std::string& token, const std::string& time) {
		return R"({"head":{"message_type":3},"body":{"token":")" + token + R"(","token_time":")" + time +
		       "\"," + drive_fields + "}}";
	};
	enum Before { FRESH, HELD_A, HELD_A_COUNT_DUE, ASKED };
	struct Row {
		const char* name;
		Before before;
		std::string message;      // "@latest" in it: the latest request's identifier
		Transcript expected;
	};
	const LogRecord drive_tail[] = {{"DEBUG", "typeTemp:1"}, {"DEBUG", "modeTemp:9"}, {"DEBUG", "valTemp:7"},
					{"ERROR", "Error: Device close  ID 0 not found!\n"}, {"DEBUG", "进入pwm控制"}};
	auto with_drive = [&](Transcript head) {
		head.insert(head.end(), std::begin(drive_tail), std::end(drive_tail));
		return head;
	};
	const Row rows[] = {
		{"first command after start: reference taken, verified at once", FRESH, command("tokA", future),
		 with_drive({{"DEBUG", "message_type: 3"}, {"NOTICE", "topic相同"}, {"DEBUG", "目前时间戳:<*>"},
			     {"DEBUG", "token时间戳:" + future}, {"DEBUG", "g_verify_index= 0 "}, {"DEBUG", "<*>"},
			     {"DEBUG", "在有效期内"}, {"DEBUG", "g_verify_count=0"}, {"INFO", "token_time: " + future}})},
		{"same token within 60 s", HELD_A, command("tokA", future),
		 with_drive({{"DEBUG", "message_type: 3"}, {"DEBUG", "目前时间戳:<*>"}, {"DEBUG", "token时间戳:" + future},
			     {"DEBUG", "g_verify_index= 0 "}, {"INFO", "token_time: " + future}})},
		{"same token after 60 s", HELD_A_COUNT_DUE, command("tokA", future),
		 with_drive({{"DEBUG", "message_type: 3"}, {"DEBUG", "目前时间戳:<*>"}, {"DEBUG", "token时间戳:" + future},
			     {"DEBUG", "g_verify_index= 0 "}, {"DEBUG", "<*>"}, {"DEBUG", "在有效期内"},
			     {"DEBUG", "g_verify_count=0"}, {"INFO", "token_time: " + future}})},
		{"changed token", HELD_A, command("tokB", future),
		 with_drive({{"DEBUG", "message_type: 3"}, {"DEBUG", "<*>"}, {"NOTICE", "topic不同，验证完成"},
			     {"DEBUG", "目前时间戳:<*>"}, {"DEBUG", "token时间戳:" + future}, {"DEBUG", "g_verify_index= 0 "},
			     {"INFO", "token_time: " + future}})},
		{"expired token", HELD_A, command("tokA", past),
		 {{"DEBUG", "message_type: 3"}, {"DEBUG", "目前时间戳:<*>"}, {"DEBUG", "token时间戳:" + past},
		  {"DEBUG", "不在有效期内"}, {"DEBUG", "g_verify_index= 1 "}, {"INFO", "token_time: " + past},
		  {"WARN", "验证不通过"}, {"WARN", "Command refused: the token has expired"}, {"DEBUG", "进入pwm控制"}}},
		{"no token_time", HELD_A, R"({"head":{"message_type":3},"body":{"token":"tokA",)" + drive_fields + "}}",
		 {{"DEBUG", "message_type: 3"}, {"DEBUG", "验证为空"}, {"WARN", "验证不通过"},
		  {"WARN", "Command refused: no token, or a token too long"}, {"DEBUG", "进入pwm控制"}}},
		{"acceptance of the latest request", ASKED, verdict("1", "@latest"),
		 {{"DEBUG", "message_type: 2006"}, {"DEBUG", "data: 1"}, {"DEBUG", "onlyid: @latest"},
		  {"DEBUG", "获得验证正确"}, {"DEBUG", "进入消息为2006验证"}}},
		{"refusal", ASKED, verdict("0", "@latest"),
		 {{"DEBUG", "message_type: 2006"}, {"DEBUG", "data: 0"}, {"DEBUG", "onlyid: @latest"},
		  {"DEBUG", "获得验证c错误，禁止使用"}, {"DEBUG", "g_verify_index= 1 "}, {"DEBUG", "进入消息为2006验证"}}},
		{"acceptance of another request", ASKED, verdict("1", "zzzzzzzzzz"),
		 {{"DEBUG", "message_type: 2006"}, {"DEBUG", "data: 1"}, {"DEBUG", "onlyid: zzzzzzzzzz"},
		  {"DEBUG", "获得验证c错误，禁止使用"}, {"DEBUG", "g_verify_index= 1 "}, {"DEBUG", "进入消息为2006验证"}}},
		{"verdict without only_id", ASKED, R"({"head":{"message_type":2006},"body":{"status":"1"}})",
		 {{"DEBUG", "message_type: 2006"}, {"DEBUG", "验证为空"}, {"DEBUG", "g_verify_index= 1 "},
		  {"DEBUG", "进入消息为2006验证"}}},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.name);
		auth_reset();
		g_verify_count.store(row.before == FRESH || row.before == ASKED ? 12001 : 0);
		if (row.before != FRESH) {
			ASSERT_TRUE(drive("tokA"));
		}
		if (row.before == HELD_A_COUNT_DUE)
			g_verify_count.store(12001);
		LogTail tail(home);
		const std::string latest = request_id();
		auto with_latest = [&](std::string text) {
			std::size_t at = text.find("@latest");
			return at == std::string::npos ? text : text.replace(at, 7, latest);
		};
		Transcript expected = row.expected;
		for (LogRecord& r : expected)
			r.text = with_latest(r.text);
		receive(with_latest(row.message), mqtt_topic_ser2dev_number());
		Transcript logged = tail.take();
		EXPECT_TRUE(same_transcript(expected, logged));
		// The identifier logged alone is the new request's, ten characters of the alphabet.
		if (request_id() != latest) {
			bool logged_alone = false;
			for (const LogRecord& r : logged)
				logged_alone |= r.level == "DEBUG" && r.text == request_id();
			EXPECT_TRUE(logged_alone) << request_id();
		}
	}
}

// An expired token that differs from the held reference is still sent for verification (the
// back-end learns of it) while the command itself is refused; the expiry text is logged at info
// level for every gated command, expired or not.
TEST_F(Auth, ExpiredChangedTokenIsStillVerifiedAndItsTimeLogged)
{
	g_verify_count.store(0);
	ASSERT_TRUE(drive("tokA"));
	std::string first = request_id();
	new_log();
	long long past = static_cast<long long>(std::time(nullptr)) - 10;
	g_valt[2] = 0;
	receive(R"({"head":{"message_type":3},"body":{"token":"tokB","token_time":")" + std::to_string(past) +
		"\"," + DRIVE + "}}");
	EXPECT_NE(g_valt[2], 7) << "an expired token drives nothing";
	EXPECT_NE(request_id(), first) << "the changed token was not sent for verification";
	std::string log = new_log();
	EXPECT_NE(log.find("[INFO] token_time: " + std::to_string(past) + "\n"), std::string::npos) << log;
	// The same expired token again: no new request.
	std::string second = request_id();
	receive(R"({"head":{"message_type":3},"body":{"token":"tokB","token_time":")" + std::to_string(past) +
		"\"," + DRIVE + "}}");
	EXPECT_EQ(request_id(), second);
}

// "token_time" is read as an unsigned decimal and compared as a signed 64-bit number.
TEST_F(Auth, ExpiryTable)
{
	long long now = static_cast<long long>(std::time(nullptr));
	struct Row {
		std::string token_time;
		bool runs;
	};
	const Row rows[] = {
		{std::to_string(now + 3600), true},
		{"  +" + std::to_string(now + 3600), true},
		{std::to_string(now + 3600) + "xyz", true},
		{std::to_string(now), false},                 // the current second has expired
		{std::to_string(now - 1), false},
		{"abc", false},                               // no digits: 0
		{"", false},
		{"-" + std::to_string(now + 3600), false},    // negated modulo 2^64: far in the past
		{"99999999999999999999999", false},           // saturates to all bits set: -1
		{"9223372036854775807", true},                // the largest signed value
		{"9223372036854775808", false},               // one more wraps negative
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.token_time);
		auth_reset();
		g_verify_count.store(0);
		g_valt[2] = 0;
		std::string doc = R"({"head":{"message_type":3},"body":{"token":"tok","token_time":")" + row.token_time +
				  "\"," + DRIVE + "}}";
		receive(doc);
		EXPECT_EQ(g_valt[2] == 7, row.runs);
		EXPECT_EQ(g_verify_index, row.runs ? 0 : 1);
	}
}

// Missing or non-text token fields refuse the command, even after an acceptance; receive_jwt
// reports them with 1.
TEST_F(Auth, MissingOrWrongTypedFieldsRefuse)
{
	const char* bodies[] = {
		R"({"token_time":"99999999999"})",
		R"({"token":"tok"})",
		R"({"token":5,"token_time":"9999999999"})",
		R"({"token":"tok","token_time":9999999999})",
		R"({"token":null,"token_time":"9999999999"})",
	};
	for (const char* text : bodies) {
		SCOPED_TRACE(text);
		auth_reset();
		JsonPtr body(cJSON_Parse(text));
		EXPECT_EQ(receive_jwt(body.get()), 1);
		EXPECT_EQ(g_verify_index, 1);
		EXPECT_STREQ(g_only_id_middle, "");
	}
	const char* verdicts[] = {R"({"only_id":"abc"})", R"({"status":"1"})", R"({"status":1,"only_id":"x"})"};
	for (const char* text : verdicts) {
		SCOPED_TRACE(text);
		g_service_verify = 1;
		JsonPtr body(cJSON_Parse(text));
		EXPECT_EQ(message2006_verify(body.get()), 1);
		EXPECT_EQ(g_service_verify, 0);
		EXPECT_EQ(g_verify_index, 1);
	}
	// Before any request there is nothing to accept.
	auth_reset();
	JsonPtr empty(cJSON_Parse(R"({"status":"1","only_id":""})"));
	EXPECT_EQ(message2006_verify(empty.get()), 2);
}

// Verdicts by the topic they come on: an acceptance counts only from the server topic (the
// app could otherwise approve its own token); anything else closes the gate from either topic.
TEST_F(Auth, VerdictTopicTable)
{
	const std::string ser = std::string("ser2dev/") + DEVICE_ID;
	const std::string app = std::string("app2dev/") + DEVICE_ID;
	enum Id { LATEST, STALE, NONE };
	struct Row {
		bool open_before;    // the gate before the verdict (closed: the back-end refused)
		const std::string& topic;
		const char* status;
		Id id;
		bool runs_after;     // the next gated command runs
		bool ignored;        // the warn line of an ignored acceptance
	};
	const Row rows[] = {
		{true, ser, "1", LATEST, true, false},
		{true, ser, "0", LATEST, false, false},
		{true, app, "0", LATEST, false, false},
		{true, app, "1", STALE, false, false},
		{true, app, "1", NONE, false, false},
		{true, app, "yes", LATEST, false, false},
		{false, app, "1", LATEST, false, true},
		{false, ser, "1", LATEST, true, false},
	};
	for (const Row& row : rows) {
		SCOPED_TRACE(row.topic + " status " + row.status + " id " + std::to_string(row.id) +
			     (row.open_before ? " open" : " closed"));
		auth_reset();
		g_verify_count.store(12001);
		ASSERT_TRUE(drive("tokA"));
		std::string id = request_id();
		ASSERT_EQ(id.size(), ONLY_ID_LENGTH);
		if (!row.open_before) {
			receive(verdict("0", id), ser.c_str());
			ASSERT_FALSE(drive("tokA"));
		}
		std::string body = row.id == NONE ? R"({"head":{"message_type":2006},"body":{"status":")" +
							    std::string(row.status) + "\"}}"
						  : verdict(row.status, row.id == LATEST ? id : "zzzzzzzzzz");
		new_log();
		receive(body, row.topic.c_str());
		std::string log = new_log();
		EXPECT_EQ(log.find("[WARN] 2006 acceptance on " + app + " ignored") != std::string::npos, row.ignored) << log;
		EXPECT_EQ(log.find("进入消息为2006验证") == std::string::npos, row.ignored) << log;
		EXPECT_EQ(drive("tokA"), row.runs_after);
	}
}

// The reference store holds 1023 characters: such a token is kept whole; a longer one is
// refused like a missing token and leaves the reference as it was.
TEST_F(Auth, LongTokensNeverOverrunTheReference)
{
	std::string fits(TOKEN_MAX, 'k');
	EXPECT_TRUE(drive(fits));
	EXPECT_EQ(std::string(g_secret_key), fits);
	for (size_t len : {TOKEN_MAX + 1, size_t{4096}, size_t{100000}}) {
		SCOPED_TRACE(len);
		std::string longer(len, 'z');
		EXPECT_FALSE(drive(longer));
		EXPECT_EQ(std::string(g_secret_key), fits);
		EXPECT_EQ(g_verify_index, 1);
	}
	EXPECT_TRUE(drive(fits));
	EXPECT_NE(home.log().find("characters is longer than 1023: refused"), std::string::npos);
}

TEST_F(Auth, CorrelationIdentifiersAreFreshAndFromTheAlphabet)
{
	const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	std::set<std::string> ids;
	std::set<char> seen;
	for (int i = 0; i < 2000; i++) {
		char* id = generate_random_id();
		ASSERT_NE(id, nullptr);
		std::string text(id);
		std::free(id);
		ASSERT_EQ(text.size(), ONLY_ID_LENGTH);
		for (char c : text) {
			ASSERT_NE(alphabet.find(c), std::string::npos) << text;
			seen.insert(c);
		}
		ids.insert(text);
	}
	EXPECT_EQ(ids.size(), 2000u);
	EXPECT_EQ(seen.size(), alphabet.size());
}

// No token reaches the log, whatever path it takes: reference, change, re-verification,
// expiry, refusal, verdicts.
TEST_F(Auth, TokenNeverInTheLog)
{
	const std::string secret = "eyJhbGciOiJIUzI1NiJ9.SECRET-token-4711";
	g_verify_count.store(12001);
	drive(secret);
	drive(secret + "-changed");
	drive(secret);
	g_verify_count.store(12001);
	drive(secret);
	drive(secret, -5);
	receive(verdict("1", request_id()));
	receive(verdict("0", request_id()));
	drive(secret);
	receive(gated(2, secret));
	receive(gated(4, secret, R"("pin_setctrl":{"pin":3,"val":1},"pwm_ctrl":{})"));
	std::string log = home.log();
	EXPECT_EQ(log.find("SECRET-token"), std::string::npos);
	// The clock line carries the current seconds.
	size_t clock = log.find("[DEBUG] 目前时间戳:");
	if (clock != std::string::npos) {
		long long logged = std::atoll(log.c_str() + clock + std::strlen("[DEBUG] 目前时间戳:"));
		EXPECT_LE(std::llabs(logged - static_cast<long long>(std::time(nullptr))), 5) << log.substr(clock, 40);
	}
}

} // namespace
