/*
 * Builds the arguments of a failure event, passing them through text and back so that invalid
 * UTF-8 is already replaced when a sink serializes them.
 */
#include "utils/events.h"

#include "utils/json_record.h"

namespace vt {

nlohmann::ordered_json ApiErrorArgs(const Error& failure, const std::string& taskUuid) {
  ojson args = ojson::array({failure.message});
  ojson context = ojson::object();
  if (!taskUuid.empty()) context["taskUuid"] = taskUuid;
  if (failure.kind != ErrorKind::Other) context["error_kind"] = ErrorKindName(failure.kind);
  if (!context.empty()) args.push_back(std::move(context));
  return ojson::parse(DumpText(args));
}

}  // namespace vt
