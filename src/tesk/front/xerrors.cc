#include "tesk/front/xerrors.h"

namespace tesk::xerrors {

// Created once; callers compare with Error::is, never by text.
const common::Error ErrInvalidCommand = common::newError("invalid command");
const common::Error ErrLoginFirst = common::newError("log in to Nimbra first");

}  // namespace tesk::xerrors
