// What the device and its back-end say about the token of the commands vehiclectl sends: the
// device's verification requests (3006) and the back-end's verdicts (2006), and the device's
// presence going offline. Fed by drive, pin, fire, pan, tilt and teleop on the main thread;
// only an acceptance of a request about our own token shows that the commands were taken.
#pragma once

#include "messages.h"
#include "session.h"

#include <string>

namespace vctl {

struct Verdicts {
	std::string token;            // ours
	std::string latest;           // only_id of the device's latest request seen
	bool asked_ours = false;      // that request asks about our token
	bool ever_asked_ours = false; // some request of this run asked about our token
	bool answered = true;         // the latest request has its verdict
	bool confirmed = false;       // the back-end accepted a request about our token
	std::string refused;          // the one line saying why the device ignores our commands
	std::string offline;

	// The device takes the latest verdict for every following gated command: a refusal, or an
	// acceptance of an older request, shuts its gate until an acceptance of the latest.
	void see(const Session& s, const Event& e);
	// A request about our token waits for its answer.
	bool waiting() const { return asked_ours && !answered; }
	// Why nothing shows that the device took our commands (when it is not confirmed).
	// within: how long a verdict was waited for ("within 1500 ms").
	std::string unconfirmed(const Session& s, const std::string& within) const;
};

} // namespace vctl
