// Reason texts of HTTP status codes.
#include "server/utils/status_text.h"

#include "server/utils/engine_messages.h"

namespace {

// Status code and the number of its reason text in the engine's messages.
struct StatusRow {
  int status;
  HTMsgNumber message;
};

// The scan in status_text takes the first row whose status matches, so the rows need no order, but
// a second row for the same code would never be reached.
constexpr StatusRow kStatusTexts[] = {
    {200, HT_MSG_STATUS_OK},
    {201, HT_MSG_STATUS_CREATED},
    {202, HT_MSG_STATUS_ACCEPTED},
    {203, HT_MSG_STATUS_PARTIAL_INFORMATION},
    {204, HT_MSG_STATUS_NO_RESPONSE},
    {301, HT_MSG_STATUS_MOVED},
    {302, HT_MSG_STATUS_FOUND},
    {303, HT_MSG_STATUS_METHOD},
    {304, HT_MSG_STATUS_NOT_MODIFIED},
    {400, HT_MSG_STATUS_BAD_REQUEST},
    {401, HT_MSG_STATUS_UNAUTHORIZED},
    {402, HT_MSG_STATUS_PAYMENT_REQUIRED},
    {403, HT_MSG_STATUS_FORBIDDEN},
    {404, HT_MSG_STATUS_NOT_FOUND},
    {407, HT_MSG_STATUS_PROXY_AUTH_REQUIRED},
    {500, HT_MSG_STATUS_INTERNAL_ERROR},
    {501, HT_MSG_STATUS_NOT_IMPLEMENTED},
};

}  // namespace

const char* status_text(int status) {
  for (const StatusRow& row : kStatusTexts) {
    if (row.status == status) return HTMsg(row.message);
  }
  // A code without a row ends here: 503, for example, matches nothing in the scan and gets the
  // unknown-error text, not the text of 500.
  return HTMsg(HT_MSG_STATUS_UNKNOWN_ERROR);
}
