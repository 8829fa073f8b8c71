// The verdicts on vehiclectl's token, as the device and its back-end tell them.
#include "verdicts.h"

namespace vctl {

void Verdicts::see(const Session& s, const Event& e)
{
	if (e.device != s.device)
		return;
	if (e.kind == "verify") {
		latest = e.only_id;
		asked_ours = e.token == token;
		ever_asked_ours = ever_asked_ours || asked_ours;
		answered = false;
	} else if (e.kind == "verdict") {
		answered = answered || e.only_id == latest;
		bool accepted = e.status == 1 && !latest.empty() && e.only_id == latest;
		if (accepted) {
			refused.clear();
			confirmed = confirmed || asked_ours;
		} else if (e.status != 1 || !latest.empty()) {
			refused = "the back-end refused the token (its 2006 verdict on " + s.topics.ser2dev +
				  (e.status == 1 ? " answers an older request" : "") + "): " + s.device +
				  " ignores the commands";
			confirmed = false;
		}
		// An acceptance of a request made before we listened tells nothing.
	} else if (e.kind == "presence" && e.status == 0) {
		offline = s.device + " went offline (its presence says so)";
	}
}

std::string Verdicts::unconfirmed(const Session& s, const std::string& within) const
{
	if (ever_asked_ours)
		return s.device + " asked the back-end about this token (3006 on " + s.topics.pure +
		       ") and no verdict (2006 on " + s.topics.ser2dev + ") came " + within +
		       ": is a back-end answering? "
		       "(vehiclectl backend approve answers for a test)";
	return s.device + " sent no verification request (3006) for this token, so no verdict says whether "
	       "it takes the commands: it asks once per new token and again after 60 s, and a token it "
	       "holds stays refused after a refusal (without --token each run brings a new one)";
}

} // namespace vctl
