// vehicled-sim-viewer: the live page of the simulated vehicle, started by scripts/sim. Takes
// its settings from the simulation's environment, as the controller does: the board's live
// socket (VEHICLED_SIM_VIEW_SOCKET), the fake tools' state directory (VEHICLED_SIM_DIR), the
// chips' inputs file (VEHICLED_SIM_INPUTS), the broker (VEHICLED_BROKER_HOST, _PORT, _USER,
// _PASSWORD) and the page's port on 127.0.0.1 (SIM_VIEW_PORT, default 18880). Runs until
// SIGINT or SIGTERM.
#include "viewer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string env(const char* name, const std::string& fallback = "")
{
	const char* value = std::getenv(name);
	return value && *value ? value : fallback;
}

int port_of(const char* name, const std::string& text)
{
	char* end = nullptr;
	long port = std::strtol(text.c_str(), &end, 10);
	if (text.empty() || *end != '\0' || port < 0 || port > 65535) {
		std::fprintf(stderr, "vehicled-sim-viewer: %s '%s' is not a port number\n", name, text.c_str());
		std::exit(2);
	}
	return static_cast<int>(port);
}

} // namespace

int main()
{
	simviewer::ViewerOptions options;
	options.port = port_of("SIM_VIEW_PORT", env("SIM_VIEW_PORT", "18880"));
	options.www_dir = env("SIM_VIEW_WWW", VIEWER_WWW_DIR);
	options.board_socket = env("VEHICLED_SIM_VIEW_SOCKET");
	options.state_dir = env("VEHICLED_SIM_DIR");
	options.inputs_path = env("VEHICLED_SIM_INPUTS");
	options.broker.host = env("VEHICLED_BROKER_HOST", "127.0.0.1");
	options.broker.port = port_of("VEHICLED_BROKER_PORT", env("VEHICLED_BROKER_PORT", "1883"));
	options.broker.user = env("VEHICLED_BROKER_USER");
	options.broker.password = env("VEHICLED_BROKER_PASSWORD");

	sigset_t stop_signals;
	sigemptyset(&stop_signals);
	sigaddset(&stop_signals, SIGINT);
	sigaddset(&stop_signals, SIGTERM);
	// Every thread started from here on leaves these to sigwait below.
	pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
	std::signal(SIGPIPE, SIG_IGN);

	simviewer::Viewer viewer(options);
	if (!viewer.start()) {
		std::fprintf(stderr, "vehicled-sim-viewer: %s\n", viewer.error().c_str());
		return 1;
	}
	std::printf("vehicled-sim-viewer: http://%s:%d/\n", options.host.c_str(), viewer.port());
	std::fflush(stdout);
	int signal_number = 0;
	sigwait(&stop_signals, &signal_number);
	viewer.stop();
	return 0;
}
