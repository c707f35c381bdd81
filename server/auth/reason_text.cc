// Status and texts of each translation and authorization reason.
#include <string.h>

#include "catalogs/messages.h"
#include "corvlib/catalog.h"
#include "corvlib/lthd.h"
#include "server/auth/authorize.h"

namespace {

// Turns a numeric access decision into the HTTP status, reason phrase and message text of the
// reply. Reasons with a fixed outcome come from one table, searched by number. Reason 44 has no
// row there: its status is whatever a plug-in step left, and a second table supplies the texts for
// that status. The status lookup touches no shared state, while the message lookup keeps its
// result in the thread's LTHD, where a later call finds it again.
struct ReasonRow {
  int reason;
  int status;
  const char* statusText;
  HTMsgNumber message;         // HT_MSG_NONE: none
  const char* text = nullptr;  // used when the message has no catalog number of its own
};

// Row order does not matter, but the first row with a given number wins. Numbers without a row,
// such as 18, get status 500 and the unknown texts.
constexpr ReasonRow kReasons[] = {
    {0, 200, "Document follows", HT_MSG_NONE},
    {1, 200, "Document follows", HT_MSG_NONE},
    {2, 302, "Found", HT_MSG_NONE},
    {3, 401, "Unauthorized", HT_MSG_AUTH_REQUIRED},
    {4, 401, "Unauthorized", HT_MSG_UNAUTHORIZED_FOR_DOCUMENT},
    {5, 403, "Forbidden", HT_MSG_FORBIDDEN_BY_IP},
    {6, 403, "Forbidden", HT_MSG_FORBIDDEN_BY_IP_FOR_PROXY},
    {7, 403, "Forbidden", HT_MSG_FORBIDDEN_BY_RULE},
    {8, 403, "Forbidden", HT_MSG_FORBIDDEN_NO_ACL_FILE},
    {9, 403, "Forbidden", HT_MSG_FORBIDDEN_NO_ACL_ENTRY},
    {10, 403, "Forbidden", HT_MSG_FORBIDDEN_SETUP_ERROR},
    {11, 403, "Forbidden", HT_MSG_FORBIDDEN_DOT_DOT},
    {12, 403, "Forbidden", HT_MSG_FORBIDDEN_HTBIN_OFF},
    {13, 403, "Forbidden", HT_MSG_FORBIDDEN_BAD_REDIRECT},
    {14, 403, "Forbidden", HT_MSG_FORBIDDEN_BAD_USER_DIR},
    {15, 403, "Forbidden", HT_MSG_FORBIDDEN_PUT_DELETE},
    {16, 404, "Not Found", HT_MSG_NOT_FOUND},
    {17, 404, "Not Found", HT_MSG_NOT_FOUND_EVEN_MULTI},
    // Message 375 carries the request driver's "Method %s is disabled on this
    // server" format, so the reason keeps its own short text.
    {19, 405, "Method Not Allowed", HT_MSG_NONE, "Method disabled."},
    {30, 407, "Unauthorized", HT_MSG_PROXY_AUTH_REQUIRED},
    {31, 407, "Unauthorized", HT_MSG_UNAUTHORIZED_FOR_PROXY},
    {40, 500, "Internal Server Error", HT_MSG_DENIED_UNAUTHORIZED_PROGRAM},
    {41, 500, "Internal Server Error", HT_MSG_DENIED_SURROGATE_USER},
    {42, 500, "Internal Server Error", HT_MSG_DENIED_SAF_ERROR},
    {43, 503, "Service Unavailable", HT_MSG_SERVER_BUSY},
};

// Texts of reason 44, by the status a plug-in step left.
struct StatusRow {
  int status;
  const char* statusText;
  const char* message;
};

constexpr StatusRow kPluginStatus[] = {
    {401, "Unauthorized", "Not authorized"},
    {403, "Forbidden", "Forbidden - by rule"},
    {404, "Not found", "Not found - file or directory doesn't exist or is read protected"},
    {407, "Unauthorized", "Not authorized. Proxy-authentication failed [or your browser does not support it]."},
    {500, "Internal Server Error", "Internal Server Error"},
    {502, "Bad Gateway", "Bad Gateway"},
    {503, "Service Unavailable", "Service Unavailable - service is temporarily unavailable."},
    {504, "Gateway Timeout", "Gateway Timeout - a gateway timed out waiting for a response."},
};

constexpr const char* kUnknownStatus = "Unknown Error";
constexpr const char* kUnknownMessage = "Access denied - unable to specify reason [bug]";

const ReasonRow* findReason(int reason) {
  for (const auto& r : kReasons) {
    if (r.reason == reason) return &r;
  }
  return nullptr;
}

}  // namespace

// Reason 44 hands currentStatus back unchanged; for other reasons currentStatus is ignored.
int HTAA_reasonStatus(int reason, int currentStatus) {
  if (reason == 44) return currentStatus;
  const ReasonRow* r = findReason(reason);
  return r ? r->status : 500;
}

const char* HTAA_reasonMessage(HTRqstObj*, LTHD* lthd) {
  if (!lthd) return "";
  // Recorded before the early return below, so it happens even when the texts are already set.
  // Reason 44 leaves the existing HTErrorInfo in place.
  if (lthd->HTReason != 44) lthd->HTErrorInfo = lthd->HTReason;
  // Texts already present win over the tables, but only when both are set; with one missing, both
  // are worked out again and overwritten.
  if (lthd->HTOut.reason && lthd->HTReplyReason) return lthd->HTReplyReason;
  const char* statusText = kUnknownStatus;
  const char* message = kUnknownMessage;
  if (lthd->HTReason == 44) {
    for (const auto& s : kPluginStatus) {
      // Status 502 picks "Bad Gateway"; a status without a row, such as 418, keeps the unknown
      // texts set above.
      if (s.status == lthd->HTOut.status) {
        statusText = s.statusText;
        message = s.message;
      }
    }
  } else if (const ReasonRow* r = findReason(lthd->HTReason)) {
    statusText = r->statusText;
    // Reason 19 has no message number and takes its own text; reasons 0 to 2 have neither, so
    // message becomes null.
    message = r->message ? HTCatalog_message(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, r->message) : r->text;
  }
  // The casts only fit the field types: the phrase is a string literal and must not be written to
  // or freed.
  lthd->HTOut.reason = const_cast<char*>(statusText);
  lthd->HTReplyReason = const_cast<char*>(message);
  // Callers get an empty string instead of null, though HTReplyReason itself stays null.
  return message ? message : "";
}
