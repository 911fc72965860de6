/*
 * Defines the shared error values and picks the hint that callers append to a failure's text.
 */
#include "tesk/front/xerrors.h"

#include "nimbra/errors.h"

namespace tesk::xerrors {

// Created once; callers compare with Error::is, never by text.
const common::Error ErrInvalidCommand = common::newError("invalid command");
const common::Error ErrLoginFirst = common::newError("log in to Nimbra first");

std::string nextStep(const common::Error& err) {
  if (!err) return "";
  if (err.is(ErrLoginFirst) || common::isNotExist(err)) return "\nrun \"tesk login\" first, or set TESK_AUTH";
  if (const auto* e = err.as<nimbra::Error>()) {
    // Tested before the status, so a 401 whose message says this points to the service name, not
    // the password.
    if (e->Message.find("bucket not exist") != std::string::npos) return "\ncheck the service name";
    if (e->StatusCode == 401) return "\ncheck the operator name and password";
  }
  return "";
}

}  // namespace tesk::xerrors
