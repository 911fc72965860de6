// Answers the client decodes in memory: the bounded read of their bodies and
// one plain decoder per answer, from the bytes as received. Object bodies
// are streamed elsewhere and never pass through here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"
#include "nimbra/http.h"

namespace nimbra {

struct ListMultipartUploadResult;
struct ListUploadedPartsResult;
struct DisorderPart;
struct FormUploadResp;
struct ListPage;
class Error;

// No answer decoded in memory may be larger than this.
inline constexpr int64_t kMaxAnswerBytes = int64_t(64) << 20;

// Reads the whole body, at most kMaxAnswerBytes, and closes it. A larger
// answer (announced or read) fails with "answer is too large (over 64 MiB)".
common::Result<std::string> readAnswer(Response& resp);

// Decoders, one per answer. Each refuses a member of the wrong type and a
// non-integer where an integer belongs.
common::Result<ListPage> parseBodyToFileInfos(const std::string& body);  // listing page (list.cc)
void decodeErrorBody(const std::string& body, Error& rec);  // refusal body; what fails stays empty (errors.cc)
common::Result<ListMultipartUploadResult> decodeMultipartUploads(const std::string& body);  // multipart.cc
common::Result<ListUploadedPartsResult> decodeUploadedParts(const std::string& body);      // multipart.cc
common::Result<std::vector<DisorderPart>> decodeResumeParts(const std::string& body);      // multipart.cc
common::Result<std::vector<std::string>> decodeCommitTasksAnswer(const std::string& body);  // process.cc
common::Result<std::map<std::string, int64_t>> decodeProgressAnswer(const std::string& body);  // process.cc
common::Result<std::map<std::string, nlohmann::json>> decodeResultAnswer(const std::string& body);  // process.cc
common::Result<nlohmann::json> decodeSyncProcessAnswer(const std::string& body);  // process.cc
common::Result<FormUploadResp> decodeFormAnswer(const std::string& body);  // form.cc
common::Result<std::vector<std::string>> decodePurgeAnswer(const std::string& body);  // purge.cc

}  // namespace nimbra
