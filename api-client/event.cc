#include "api-client/event.h"

#include <utility>

#include "core/uuid/uuid.h"

namespace bw::api_client {

Event NewEvent(uint32_t start, uint64_t host, std::string type, std::string level, std::string message) {
  Event e;
  e.Start = start;
  e.UUID = core::uuid::Rand();
  e.Host = host;
  e.Type = std::move(type);
  e.Level = std::move(level);
  e.Message = std::move(message);
  return e;
}

}  // namespace bw::api_client
