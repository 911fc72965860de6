/*
 * Turns the argument vector into an Options value in one pass from left to right, stopping at the
 * first argument it cannot accept. Checks that concern a single argument sit in the loop; those
 * that depend on several options come after it, so options may be given in any order. Repeating a
 * single-valued option overwrites the earlier value, while users, secrets, fault rules and purge
 * hosts accumulate. Failure and the help request both return nullopt, and only the error text
 * tells them apart.
 */
#include "options.h"

#include "codec.h"
#include "faults.h"

namespace emu {

const char* kUsage =
    "usage: nimbra-emulator --listen 127.0.0.1:PORT --root DIR --user BUCKET:OPERATOR:PASSWORD\n"
    "                       [--user ...] [--secret BUCKET:FORM-SECRET ...] [--log FILE]\n"
    "                       [--fault METHOD:PATH-GLOB:ACTION[:COUNT] ...] [--www DIR]\n"
    "                       [--purge-allow HOST ...] [--no-auth]\n"
    "                       [--tls-cert FILE --tls-key FILE]\n";

const char* kHelp =
    "nimbra-emulator: a local Nimbra storage service (REST, multipart, form, processing and\n"
    "purge interfaces) on one port, for tests, demos and benchmarks. Objects are plain files.\n"
    "\n"
    "Options:\n"
    "  --listen HOST:PORT      address to serve on (port 0: a free one); the first line printed\n"
    "                          is \"listening on http://HOST:PORT\" (https:// with TLS)\n"
    "  --root DIR              storage root: object BUCKET/PATH is the file DIR/BUCKET/PATH\n"
    "  --user BUCKET:OPERATOR:PASSWORD\n"
    "                          a login (repeatable)\n"
    "  --secret BUCKET:SECRET  the bucket's form secret (deprecated form signature)\n"
    "  --log FILE              one JSON line per request: method, raw target, headers,\n"
    "                          status, body bytes in and out, connection id\n"
    "  --fault METHOD:PATH-GLOB:ACTION[:COUNT]\n"
    "                          ACTION is a status (503), reset, cut=N (N body bytes, then\n"
    "                          drop), delay=MS, corrupt (the request body's first byte\n"
    "                          arrives changed), flip=N (answer body byte N inverted) or\n"
    "                          hold (wait for POST /_emulator/release);\n"
    "                          COUNT 1 by default, 0 = always\n"
    "  --www DIR               serve DIR read-only under /_www/\n"
    "  --purge-allow HOST      a host whose URLs purge accepts (repeatable)\n"
    "  --no-auth               skip signature checks (curl baselines)\n"
    "  --tls-cert FILE         serve HTTPS on the same port with this PEM certificate\n"
    "  --tls-key FILE          the PEM private key of --tls-cert\n"
    "  -h, --help              show this help\n"
    "  --version               print the version\n"
    "\n"
    "It runs until SIGINT or SIGTERM. Fault rules can also be added at run time with\n"
    "POST /_emulator/faults (the rule as body) and cleared with DELETE /_emulator/faults.\n"
    "The usage answer is a running total; POST /_emulator/recount counts files changed by hand.\n";

// Names that the emulator's own paths take; a bucket may not use them.
static bool reservedBucket(const std::string& b) {
  // A bucket is one path segment: splitPath in rest.cc cuts the request path at slashes and takes
  // the first piece, so a name with a slash could never be matched.
  return b.empty() || b[0] == '.' || b[0] == '_' || b == "purge" || b == "pretreatment" ||
         b == "status" || b == "result" || b.find('/') != std::string::npos;
}

std::optional<Options> parseOptions(int argc, char** argv, std::string& err) {
  Options o;
  // Port 0 is both the default and a valid request for a free port, so the port value cannot show
  // whether --listen was given.
  bool haveListen = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i onto it, so the loop's own increment steps past it. The
    // text is taken as it stands: in "--root --log" the root becomes "--log".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        err = a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    // Flags without a value have to be handled before value() is called below, which would swallow
    // the next argument or fail at the end of the line.
    if (a == "--no-auth") {
      o.noAuth = true;
      continue;
    }
    // An empty err together with nullopt means that help was asked for; the failing returns all
    // leave a non-empty message.
    if (a == "-h" || a == "--help") {
      err = "";
      return std::nullopt;
    }
    if (!value(v)) return std::nullopt;
    if (a == "--listen") {
      // The last colon separates the port, so the host part may contain colons itself. Without a
      // colon the whole text is refused, so a bare "8080" is not read as a port.
      auto colon = v.rfind(':');
      auto port = colon == std::string::npos ? std::nullopt : parseInt(v.substr(colon + 1));
      if (!port || *port < 0 || *port > 65535) {
        err = "--listen: expected HOST:PORT";
        return std::nullopt;
      }
      o.host = v.substr(0, colon);
      o.port = int(*port);
      haveListen = true;
    } else if (a == "--root") {
      o.root = v;
    } else if (a == "--user") {
      auto c1 = v.find(':');
      // A missing first colon carries npos over to c2, so the one test below covers both colons.
      // The password is all that follows the second: "b:op:x:y" has c1 = 1 and c2 = 4, giving
      // operator "op" and password "x:y".
      auto c2 = c1 == std::string::npos ? c1 : v.find(':', c1 + 1);
      if (c2 == std::string::npos) {
        err = "--user: expected BUCKET:OPERATOR:PASSWORD";
        return std::nullopt;
      }
      User u{v.substr(0, c1), v.substr(c1 + 1, c2 - c1 - 1), v.substr(c2 + 1), ""};
      if (reservedBucket(u.bucket) || u.op.empty()) {
        err = "--user: invalid bucket or operator name";
        return std::nullopt;
      }
      // Fills the field left empty in the initialiser above; a User is complete only after this.
      u.passwordMd5 = md5Hex(u.password);
      o.users.push_back(u);
    } else if (a == "--secret") {
      // Only the first colon splits, so the secret may contain more of them.
      auto c = v.find(':');
      if (c == std::string::npos) {
        err = "--secret: expected BUCKET:SECRET";
        return std::nullopt;
      }
      o.secrets.emplace_back(v.substr(0, c), v.substr(c + 1));
    } else if (a == "--log") {
      o.logPath = v;
    } else if (a == "--fault") {
      // The parsed rule is used only as a check, so that a malformed one stops the start; the list
      // keeps the text.
      if (!parseFaultRule(v)) {
        err = "--fault: expected METHOD:PATH-GLOB:ACTION[:COUNT], got " + v;
        return std::nullopt;
      }
      o.faults.push_back(v);
    } else if (a == "--www") {
      o.www = v;
    } else if (a == "--tls-cert") {
      o.tlsCert = v;
    } else if (a == "--tls-key") {
      o.tlsKey = v;
    } else if (a == "--purge-allow") {
      // Host names do not depend on case, so the list holds them in lower case and a lookup has to
      // compare in lower case too.
      o.purgeAllow.push_back(lower(v));
    } else {
      err = "unknown option " + a;
      return std::nullopt;
    }
  }
  if (!haveListen || o.root.empty()) {
    err = "--listen and --root are required";
    return std::nullopt;
  }
  // Unequal emptiness means that exactly one of the two was given.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    err = "--tls-cert and --tls-key go together";
    return std::nullopt;
  }
  return o;
}

}  // namespace emu
