// A fake system tool for tests and the simulation. Installed under the name of the tool it
// stands in for (nmcli, ping, sudo, ...), first on PATH. Each invocation appends its argv as
// one JSON array line to "$FAKE_TOOLS_DIR/<tool>.calls", its start time (CLOCK_MONOTONIC
// nanoseconds, the clock of the simulated board's trace) as a number at the end, and answers
// by the first rule of "$FAKE_TOOLS_DIR/<tool>.rules" whose pattern occurs in the joined
// arguments:
//     pattern <TAB> exit status <TAB> delay in ms <TAB> output (\n and \t escapes)
// A pattern "*" matches everything. The output "@exec" runs the arguments as a command (sudo),
// "@shell" runs the argument after "-c" through /bin/sh (su). An output beginning "@stderr:" is
// written on standard error instead (nmcli writes its errors there); "@signal:N" ends the tool
// by signal N (a player stopped by kill), "@signal-shell:N" ends the shell that ran it too (as
// a shell that ran the tool in its own place, "sh -c" with one command, would show: the
// caller's wait status then says "ended by signal N"); "@hang:" writes the rest and then never
// ends (a tool that hangs after part of its answer, until it is killed); "@snapshot:PATH" copies
// the file at PATH, as it is at that moment, to "$FAKE_TOOLS_DIR/<tool>.snapshot" (what the log
// held when a reboot ran). Without a rule: status 0, no output.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string json_escape(const char* s)
{
	std::string out = "\"";
	for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
		switch (*p) {
		case '"': out += "\\\""; break;
		case '\\': out += "\\\\"; break;
		case '\n': out += "\\n"; break;
		case '\r': out += "\\r"; break;
		case '\t': out += "\\t"; break;
		default:
			if (*p < 0x20) {
				char buf[8];
				std::snprintf(buf, sizeof buf, "\\u%04x", *p);
				out += buf;
			} else {
				out += static_cast<char>(*p);
			}
		}
	}
	return out + "\"";
}

std::string unescape(const std::string& s)
{
	std::string out;
	for (size_t i = 0; i < s.size(); i++) {
		if (s[i] == '\\' && i + 1 < s.size()) {
			char n = s[++i];
			out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
		} else {
			out += s[i];
		}
	}
	return out;
}

std::vector<std::string> split_tabs(const std::string& line)
{
	std::vector<std::string> fields;
	size_t start = 0;
	for (int i = 0; i < 3; i++) {
		size_t tab = line.find('\t', start);
		if (tab == std::string::npos)
			break;
		fields.push_back(line.substr(start, tab - start));
		start = tab + 1;
	}
	fields.push_back(line.substr(start));
	return fields;
}

} // namespace

int main(int argc, char** argv)
{
	const char* base = std::strrchr(argv[0], '/');
	std::string tool = base ? base + 1 : argv[0];
	const char* dir_env = std::getenv("FAKE_TOOLS_DIR");
	std::string dir = dir_env ? dir_env : ".";

	std::string record = "[" + json_escape(tool.c_str());
	std::string joined;
	for (int i = 1; i < argc; i++) {
		record += "," + json_escape(argv[i]);
		if (i > 1)
			joined += " ";
		joined += argv[i];
	}
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	record += "," + std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + "]\n";
	int fd = open((dir + "/" + tool + ".calls").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
	if (fd >= 0) {
		ssize_t unused = write(fd, record.data(), record.size());
		(void)unused;
		close(fd);
	}

	FILE* rules = std::fopen((dir + "/" + tool + ".rules").c_str(), "r");
	if (!rules)
		return 0;
	char* line = nullptr;
	size_t cap = 0;
	ssize_t len;
	while ((len = getline(&line, &cap, rules)) > 0) {
		std::string text(line, static_cast<size_t>(len));
		if (!text.empty() && text.back() == '\n')
			text.pop_back();
		auto fields = split_tabs(text);
		if (fields.size() < 4)
			continue;
		if (fields[0] != "*" && joined.find(fields[0]) == std::string::npos)
			continue;
		std::fclose(rules);
		std::free(line); // the fields hold copies; a sanitizer build would report the line
		int status = std::atoi(fields[1].c_str());
		long delay = std::atol(fields[2].c_str());
		if (delay > 0) {
			struct timespec ts{delay / 1000, (delay % 1000) * 1000000L};
			nanosleep(&ts, nullptr);
		}
		if (fields[3] == "@exec" && argc > 1) {
			execvp(argv[1], argv + 1);
			return 127;
		}
		if (fields[3] == "@shell") {
			for (int i = 1; i + 1 < argc; i++)
				if (std::strcmp(argv[i], "-c") == 0)
					execl("/bin/sh", "sh", "-c", argv[i + 1], static_cast<char*>(nullptr));
			return 127;
		}
		std::string out = unescape(fields[3]);
		if (out.rfind("@signal:", 0) == 0 || out.rfind("@signal-shell:", 0) == 0) {
			bool shell = out[7] == '-';
			int sig = std::atoi(out.c_str() + (shell ? 14 : 8));
			// Only a parent that is a shell: never the program that started the shell.
			std::string parent = "/proc/" + std::to_string(getppid()) + "/comm";
			FILE* comm = std::fopen(parent.c_str(), "r");
			char name[32] = "";
			if (comm) {
				if (!std::fgets(name, sizeof name, comm))
					name[0] = '\0';
				std::fclose(comm);
			}
			if (shell && (std::strcmp(name, "sh\n") == 0 || std::strcmp(name, "dash\n") == 0 ||
				      std::strcmp(name, "bash\n") == 0))
				kill(getppid(), sig);
			std::signal(sig, SIG_DFL);
			std::raise(sig);
			return 126;
		}
		if (out.rfind("@hang:", 0) == 0) {
			std::fwrite(out.data() + 6, 1, out.size() - 6, stdout);
			std::fflush(stdout);
			for (;;)
				pause();
		}
		if (out.rfind("@snapshot:", 0) == 0) {
			FILE* from = std::fopen(out.c_str() + 10, "rb");
			FILE* to = std::fopen((dir + "/" + tool + ".snapshot").c_str(), "wb");
			char buf[4096];
			size_t n;
			while (from && to && (n = std::fread(buf, 1, sizeof buf, from)) > 0)
				std::fwrite(buf, 1, n, to);
			if (from)
				std::fclose(from);
			if (to)
				std::fclose(to);
			return status;
		}
		FILE* stream = stdout;
		if (out.rfind("@stderr:", 0) == 0) {
			out.erase(0, 8);
			stream = stderr;
		}
		std::fwrite(out.data(), 1, out.size(), stream);
		return status;
	}
	std::fclose(rules);
	std::free(line);
	return 0;
}
