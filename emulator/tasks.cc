// Processing tasks (asynchronous and synchronous) and cache purge.
#include "codec.h"
#include "service.h"

namespace emu {

void Service::processing(Exchange& x) { error(x, 501, "not implemented"); }
void Service::syncTask(Exchange& x) { error(x, 501, "not implemented"); }
void Service::purge(Exchange& x) { error(x, 501, "not implemented"); }
void Service::form(Exchange& x) { error(x, 501, "not implemented"); }

}  // namespace emu
