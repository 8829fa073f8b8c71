// The manual pages in packaging/man against the programs: each option a page lists is one
// the program's --help names and the other way round. vehicled and vehicled-neutral accept
// nothing (their main() takes no arguments), so their pages must list no option at all.
#include "test_support.h"
#include "tool_process.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>

using namespace testsupport;

namespace {

// Options in a man page: the words of its OPTIONS section that start with an (escaped) dash,
// as groff source writes them ("\-p", "\-\-timeout", "\fB\-\-json\fR").
std::set<std::string> man_options(const std::string& page)
{
	std::set<std::string> options;
	size_t begin = page.find("\n.SH OPTIONS");
	if (begin == std::string::npos)
		return options;
	size_t end = page.find("\n.SH ", begin + 1);
	std::string section = page.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
	// Font changes and the escaped dash become plain text first.
	section = std::regex_replace(section, std::regex(R"(\\f[BIRP])"), "");
	section = std::regex_replace(section, std::regex(R"(\\-)"), "-");
	static const std::regex option(R"((^|[\s\[|,(])(--?[A-Za-z][A-Za-z-]*))");
	for (auto it = std::sregex_iterator(section.begin(), section.end(), option); it != std::sregex_iterator(); ++it)
		options.insert((*it)[2]);
	return options;
}

// Options in a usage text: the same shape of word.
std::set<std::string> help_options(const std::string& help)
{
	std::set<std::string> options;
	static const std::regex option(R"((^|[\s\[|,(])(--?[A-Za-z][A-Za-z-]*))");
	for (auto it = std::sregex_iterator(help.begin(), help.end(), option); it != std::sregex_iterator(); ++it)
		options.insert((*it)[2]);
	return options;
}

std::string joined(const std::set<std::string>& s)
{
	std::string out;
	for (const auto& o : s)
		out += (out.empty() ? "" : " ") + o;
	return out.empty() ? "(none)" : out;
}

std::string man_page(const std::string& name)
{
	return read_file(std::string(VEHICLED_SOURCE_DIR) + "/packaging/man/" + name + ".1");
}

TEST(ManPages, TheOptionReaderFindsWhatGroffSourceAndAUsageTextWrite)
{
	// A small page and usage text with every way the pages write an option, and words that
	// only look like one (a negative exit code, a hyphenated word).
	std::string page = ".TH X 1\n.SH OPTIONS\n.TP\n\\fB\\-p\\fR \\fIPORT\\fR\n.TP\n.B \\-\\-json\n"
			   "[\\-\\-for DURATION] exits with \\-8 on a well-known error\n.SH ENVIRONMENT\n\\-\\-not-here\n";
	EXPECT_EQ(joined(man_options(page)), "--for --json -p");
	EXPECT_EQ(joined(help_options("usage: x [-p PORT] watch [--json] [--for D]\n  --version | --help\nread-only -8\n")),
		  "--for --help --json --version -p");
}

TEST(ManPages, TheControllerAndTheNeutralProgramTakeNoOptionsAndTheirPagesListNone)
{
	// Programs whose main() takes no arguments: their pages say so and list no option. A
	// main() that grows arguments must grow a --help and a page that lists them.
	struct Case {
		const char* program;
		const char* source;
	} cases[] = {{"vehicled", "modules/app/main.cpp"}, {"vehicled-neutral", "modules/app/neutral_main.cpp"}};
	static const std::regex no_arguments(R"(\nint main\(\s*(void)?\s*\))");
	for (const auto& c : cases) {
		std::string source = read_file(std::string(VEHICLED_SOURCE_DIR) + "/" + c.source);
		ASSERT_FALSE(source.empty()) << c.source;
		EXPECT_TRUE(std::regex_search(source, no_arguments)) << c.source << ": main() takes arguments now; "
			"its program needs a --help and packaging/man/" << c.program << ".1 the options";
		std::string page = man_page(c.program);
		ASSERT_FALSE(page.empty()) << "no packaging/man/" << c.program << ".1";
		EXPECT_EQ(joined(man_options(page)), "(none)") << c.program;
		EXPECT_NE(page.find("takes no options"), std::string::npos) << c.program;
		EXPECT_NE(page.find(std::string(".TH ") + (std::string(c.program) == "vehicled" ? "VEHICLED " : "VEHICLED-NEUTRAL ")),
			  std::string::npos) << c.program;
	}
}

TEST(ManPages, TheToolsPageListsTheOptionsOfItsHelp)
{
	std::string page = man_page("vehiclectl");
	if (page.empty())
		GTEST_SKIP() << "packaging/man/vehiclectl.1 is not there yet";
	ToolResult help = run_tool(VEHICLECTL_BINARY, {"--help"}, {}, "/tmp");
	ASSERT_EQ(help.code, 0) << help.out << help.err;
	std::set<std::string> from_help = help_options(help.out + help.err), from_page = man_options(page);
	std::set<std::string> missing, extra;
	for (const auto& o : from_help)
		if (!from_page.count(o))
			missing.insert(o);
	for (const auto& o : from_page)
		if (!from_help.count(o))
			extra.insert(o);
	EXPECT_TRUE(missing.empty()) << "in --help, not in the page: " << joined(missing);
	EXPECT_TRUE(extra.empty()) << "in the page, not in --help: " << joined(extra);
}

} // namespace
