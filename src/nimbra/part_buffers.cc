#include "nimbra/part_buffers.h"

namespace nimbra {

std::shared_ptr<PartBuffers> PartBuffers::make(size_t count) {
  if (count == 0) count = 1;
  std::shared_ptr<PartBuffers> p(new PartBuffers(count));
  for (size_t i = 0; i < count; ++i) p->free_.send(std::make_unique<std::string>());
  return p;
}

PartBuffers::Lease PartBuffers::take() {
  auto buf = free_.recv();
  // The channel is never closed: a value always comes.
  return Lease(shared_from_this(), buf ? std::move(*buf) : std::make_unique<std::string>());
}

}  // namespace nimbra
