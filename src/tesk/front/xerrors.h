// The two error values shared by the front end and the configuration loader,
// compared by identity (Error::is).
#pragma once

#include "common/error.h"

namespace tesk::xerrors {

extern const common::Error ErrInvalidCommand;  // "invalid command"
extern const common::Error ErrLoginFirst;      // "log in to Nimbra first"

}  // namespace tesk::xerrors
