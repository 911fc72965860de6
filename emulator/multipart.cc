#include "codec.h"
#include "service.h"

namespace emu {

void Service::multipartStage(Exchange& x) { error(x, 501, "not implemented"); }
void Service::multipartInitiate(Exchange& x) { error(x, 501, "not implemented"); }
void Service::multipartUpload(Exchange& x) { error(x, 501, "not implemented"); }
void Service::multipartComplete(Exchange& x) { error(x, 501, "not implemented"); }
void Service::multipartListUploads(Exchange& x) { error(x, 501, "not implemented"); }
void Service::multipartListParts(Exchange& x) { error(x, 501, "not implemented"); }
void Service::multipartInfo(Exchange& x) { error(x, 501, "not implemented"); }

}  // namespace emu
