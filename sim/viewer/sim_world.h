// The simulated world around the controller, as the fake tools of sim/bin leave it in the
// state directory (VEHICLED_SIM_DIR): the connected Wi-Fi network (wifi/active), the camera
// browser (browser.pid of a live process, browser.url), the clip ffplay plays (playing) or
// played last (played); and the simulated chips' inputs file (VEHICLED_SIM_INPUTS), which the
// viewer's controls write. A watcher thread looks every 250 ms and tells the viewer's state
// what changed.
#pragma once

#include "viewer_state.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace simviewer {

WorldView read_world(const std::string& state_dir);

// The inputs file's numeric "key=value" lines (other lines skipped), as the board reads them.
std::map<std::string, double> read_inputs(const std::string& path);

// Removes temporary files of writes that never finished ("<inputs>.XXXXXX", left by a viewer
// that was killed mid-write).
void remove_orphaned_temporaries(const std::string& path);

// Checks a change of the inputs that the page's controls may make: known keys only, each
// within what its chip can measure. Empty when fine, else the reason.
std::string check_inputs(const std::map<std::string, double>& values);

// Writes values into the inputs file: lines of those keys are replaced, the other lines kept,
// new keys appended. Writers take turns (a mutex in this process, flock on "<inputs>.lock"
// between processes), so no change is lost; each writes a temporary file of its own beside the
// file, syncs it and renames it over, so a reader sees the old or the new file, never half of
// one. False with errno on failure.
bool write_inputs(const std::string& path, const std::map<std::string, double>& values);

class WorldWatcher {
public:
	explicit WorldWatcher(ViewerState& state) : state_(state) {}
	~WorldWatcher() { stop(); }
	void start(const std::string& state_dir, const std::string& inputs_path);
	void stop();
	// Looks now instead of at the next turn (after the controls wrote the inputs).
	void poke();

private:
	void run();
	ViewerState& state_;
	std::string state_dir_, inputs_path_;
	std::mutex lock_;
	std::condition_variable wake_;
	bool stopping_ = false;
	bool poked_ = false;
	std::thread thread_;
};

} // namespace simviewer
