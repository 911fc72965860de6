// The test double of a resume-point store: records held in memory. Safe
// for concurrent calls.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "nimbra/nimbra.h"

namespace nimbra {

class MemoryRecorder : public Recorder {
 public:
  void Delete(const std::string& key) override;
  std::optional<BreakPointConfig> Get(const std::string& key) override;
  void Set(const std::string& key, const BreakPointConfig& record) override;
  // Drops every record whose LastTime is more than 24 hours old; such a
  // record could never let an upload continue.
  void TimedClearance() override;

  size_t size() const;
  int clearances() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, BreakPointConfig> records_;
  int clearances_ = 0;
};

}  // namespace nimbra
