// Reason texts of HTTP status codes.
#include "server/utils/status_text.h"

#include "server/utils/engine_messages.h"

namespace {

// Status code and the number of its reason text in the engine's messages.
struct StatusRow {
  int status;
  int message;
};

constexpr StatusRow kStatusTexts[] = {
    {200, 466}, {201, 467}, {202, 468}, {203, 469}, {204, 470}, {301, 471},
    {302, 472}, {303, 473}, {304, 474}, {400, 475}, {401, 476}, {402, 478},
    {403, 479}, {404, 480}, {407, 477}, {500, 481}, {501, 482},
};

constexpr int kUnknownStatus = 483;

}  // namespace

const char* status_text(int status) {
  for (const StatusRow& row : kStatusTexts) {
    if (row.status == status) return HTMsg(row.message);
  }
  return HTMsg(kUnknownStatus);
}
