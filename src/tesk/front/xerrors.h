// The two error values shared by the front end and the configuration loader,
// compared by identity (Error::is).
#pragma once

#include <string>

#include "common/error.h"

namespace tesk::xerrors {

extern const common::Error ErrInvalidCommand;  // "invalid command"
extern const common::Error ErrLoginFirst;      // "log in to Nimbra first"

// The line that tells what to do about a failure to start a session, with
// its line feed in front; empty when the failure says enough: no session
// (none stored, no profile file) names the login and TESK_AUTH, a refused
// login check the operator and password or the service name.
std::string nextStep(const common::Error& err);

}  // namespace tesk::xerrors
