// The proxy behaviour forms: what the proxy sends upstream (ADVANCED), the
// headers it does not forward (HEADER), its connection and protocol handling
// (JPERFORM), TLS (SSL) and the cache array it belongs to (RCA).
#include "admin/advancedforms/adv_forms.h"

#include <stdlib.h>
#include <strings.h>

#include <string>

#include "admin/advancedforms/list_edits.h"
#include "admin/common/form_fillers.h"
#include "admin/common/form_handlers.h"

namespace {

// Turns posted form fields into edits of directive lines in the CfgFile, and fills the pages back
// from those lines. The processors gather or write fields while walking the post and skip the
// remaining ones once st->status is no longer 1. Edits that need several fields, such as list rows
// and member blocks, wait until the walk has ended. The pages walk a template whose slots are
// numbered by k, so the case numbers must follow the order of the slots in the template. Values
// shown for an absent directive must agree between the two sides.
enum : int {
  kMsgRequired = 2,
  kMsgPureProxyBox = 174,
  kMsgSslCachingHidden = 187,
  kMsgSslCachingBox = 188,
};

// A browser posts nothing for an unchecked box, so this hidden field is what tells the processor
// "off". A checked box posts its own value after it.
const char* const kPureProxyHidden =
    "<tr><td width=30></td><td><input type=\"hidden\" name=\"PureProxy\" value=\"off\">";

// Action and row fields start as empty strings, so a field missing from the post reaches this as
// "".
long number(const std::string& v) { return FormRowNumber(FormTrim(v)); }

// A check box printed after its hidden "off" field: the markup on the
// template line, then the catalog text of the box, whose "%%s" is the place
// of the CHECKED mark.
void putBoxAfter(const char* line, const std::string& hidden, int box, int directive, int defaultChecked,
                 CfgFile* files) {
  // The hidden field has to come out before the box, so that the value of a checked box follows
  // "off" in the post.
  FormPrintMarkup(line, hidden.c_str());
  std::string boxLine = FormSubstitute(FormMessageString(box).c_str(), nullptr);
  FormPutChecked(boxLine.c_str(), directive, 1, defaultChecked, files);
}

}  // namespace

// ---- ADVANCED ----

void FormPost_ADVANCED(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (name == "PROXYSENDCLIENTADDRESS") {
      std::string t = FormTrim(v);
      // The posted value just switches the directive: "on", or any other word than "off", writes
      // the fixed text Client-IP: and not the word itself.
      if (t.empty() || strcasecmp(t.c_str(), "off") == 0) {
        FormRemoveDirective(files, CFG_KW_PROXYSENDCLIENTADDRESS);
      } else {
        // The comparison uses the name in capitals, while f.name gives the spelling that goes into
        // the line.
        FormSetDirective(files, CFG_KW_PROXYSENDCLIENTADDRESS, {std::string(f.name) + "       Client-IP:"}, st);
      }
    }
    // A user agent may hold spaces, so it is written in quotes and must not contain one itself.
    // The bare v is passed along because the built line is not empty even when v is.
    if (name == "PROXYUSERAGENT" && AdvCheckNoQuote(v, st))
      FormSetOrRemove(files, CFG_KW_PROXYUSERAGENT, std::string(f.name) + "       \"" + v + "\"", v, st);
    if (name == "PROXYFROM" && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st);
  });
}

void FormPage_ADVANCED(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      // The word looked for must stay the one FormPost_ADVANCED writes, colon included, or the box
      // would show unchecked after being saved.
      case 0: FormPutIfLastWord(line, "ProxySendClientAddress", "Client-IP:", 0, 2, "CHECKED", files); break;
      case 1: FormPutDirectiveWord(line, CFG_KW_PROXYUSERAGENT, 2, 1, "", files); break;
      case 2: FormPutDirectiveWord(line, CFG_KW_PROXYFROM, 2, 1, "", files); break;
      case 3: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- HEADER ----

void FormPost_HEADER(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string header, action, list;
  // The fields are just collected here, because the edit needs the action, the row and the header
  // together, whatever their order in the post.
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    if (name == "NOPROXYHEADER" && AdvCheckOneWord(FormValue(f), st)) header = FormTrim(FormValue(f));
    if (name == "ACTION") action = FormValue(f);
    if (name == "LIST") list = FormValue(f);
  });
  if (!ok || st->status != 1) return;
  int a = static_cast<int>(number(action));
  // Replacing is not offered: a header is removed and another added.
  if (a != 1 && a != 2 && a != 4) return;
  // A deletion (4) needs no header. The text is built anyway, and the flag tells the row edit
  // whether a header was given.
  AdvEditListRow(files, CFG_KW_NOPROXYHEADER, a, number(list), "NoProxyHeader       " + header, !header.empty(), st);
}

void FormPage_HEADER(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      // The row count is set while this slot is printed and bounds the selector in slot 1, so the
      // list must come first in the template.
      case 0: rows = FormPutRuleRows(line, "NoProxyHeader 0", 1, 1, files); break;
      case 1: FormPutNumberOptions(line, 1, rows, 1); break;
      case 2: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- JPERFORM ----

void FormPost_JPERFORM(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  std::string crlf, crlfAction, crlfRow, http10, http10Action, http10Row;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    // The boxes the page shows checked for an absent directive post "on":
    // an unchanged page adds no line.
    if (name == "PUREPROXY" || name == "PROXYPERSISTENCE" || name == "FLEXIBLESOCKS")
      if (AdvCheckOneWord(v, st)) FormGenericLine(files, f, st, "on");
    if (name == "TRANSPARENTPROXY" && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st);
    // The page marks "absolute" when there is no FTPUrlPath line, through the defaults 1 and 0 of
    // slots 7 and 8, so the same word is the absent value here.
    if (name == "FTPURLPATH" && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st, "absolute");
    // The two lists share one post: ACTIONA and LIST belong to AppendCRLFtoPost, ACTIONB and LISTB
    // to SendHTTP10Outbound. Their texts are not held to one word, since an add can take several
    // entries.
    if (name == "APPENDCRLFTOPOST") crlf = v;
    if (name == "ACTIONA") crlfAction = v;
    if (name == "LIST") crlfRow = v;
    if (name == "SENDHTTP10OUTBOUND") http10 = v;
    if (name == "ACTIONB") http10Action = v;
    if (name == "LISTB") http10Row = v;
  });
  if (!ok || st->status != 1) return;
  // A failure in the first list ends the processing, so the second list is then left as it was.
  if (!FormListAddDelete(files, CFG_KW_APPENDCRLFTOPOST, "AppendCRLFtoPost", static_cast<int>(number(crlfAction)),
                         number(crlfRow), crlf, st))
    return;
  FormListAddDelete(files, CFG_KW_SENDHTTP10OUTBOUND, "SendHTTP10Outbound", static_cast<int>(number(http10Action)),
                    number(http10Row), http10, st);
}

void FormPage_JPERFORM(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: putBoxAfter(line, kPureProxyHidden, kMsgPureProxyBox, CFG_KW_PUREPROXY, 1, files); break;
      case 1: FormPutChecked(line, CFG_KW_PROXYPERSISTENCE, 1, 1, files); break;
      case 2: FormPutChecked(line, CFG_KW_FLEXIBLESOCKS, 1, 1, files); break;
      case 3: rows = FormPutRuleRows(line, "SendHTTP10Outbound 0", 1, 1, files); break;
      case 5: rows = FormPutRuleRows(line, "AppendCRLFtoPost 0", 1, 1, files); break;
      // Both selectors use the same counter, which holds the count of the list printed just
      // before. With 3 SendHTTP10Outbound rows and 5 AppendCRLFtoPost rows, slot 4 runs from 1 to
      // 3 and slot 6 from 1 to 5.
      case 4:
      case 6: FormPutNumberOptions(line, 1, rows, 1); break;
      case 7: FormPutIfLastWord(line, "FTPUrlPath", "absolute", 1, 2, "CHECKED", files); break;
      case 8: FormPutIfLastWord(line, "FTPUrlPath", "relative", 0, 2, "CHECKED", files); break;
      case 9: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- SSL ----

void FormPost_SSL(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& name) {
    if (st->status != 1) return;
    std::string v = FormValue(f);
    if (name == "SSLENABLE" && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st, "off");
    if (name == "SSLCACHING" && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st, "Off");
    // This 100 is also the value slot 2 of the page shows without a directive; change both
    // together.
    if (name == "SSLV3TIMEOUT") FormGenericLine(files, f, st, "100");
    if ((name == "KEYRING" || name == "KEYRINGSTASH") && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st);
  });
}

void FormPage_SSL(FormTemplate* t, FormStatus* st, CfgFile* files) {
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutChecked(line, CFG_KW_SSLENABLE, 1, 0, files); break;
      case 1:
        // Here the hidden field comes from the message catalog, not from a constant as for
        // PureProxy, and the box is unchecked by default.
        putBoxAfter(line, FormMessageString(kMsgSslCachingHidden), kMsgSslCachingBox, CFG_KW_SSLCACHING, 0, files);
        break;
      case 2: FormPutDirectiveWord(line, CFG_KW_SSLV3TIMEOUT, 2, 0, "100", files); break;
      case 3: FormPutDirectiveWord(line, CFG_KW_KEYRING, 2, 0, "", files); break;
      case 4: FormPutDirectiveWord(line, CFG_KW_KEYRINGSTASH, 2, 0, "", files); break;
      case 5: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}

// ---- RCA ----

namespace {

// The name of the row-th Member block (row 0 or 1: the first), "" when
// there is none.
std::string memberAt(CfgFile* files, long row) {
  // The selected line belongs to this list, so the name is copied into a string before the list
  // goes out of scope.
  FormLines heads(CfgGetLines(files, CFG_KW_MEMBER));
  CfgLine* head = FormSelectRow(heads.first, row);
  if (!head) return "";
  char* name = CfgNthToken(head->text, 2);
  std::string out = name;
  free(name);
  // A head written "Member name{" keeps the brace on its name word.
  if (size_t b = out.find('{'); b != std::string::npos) out.erase(b);
  return out;
}

}  // namespace

void FormPost_RCA(FormPostField* fields, FormStatus* st, CfgFile* files) {
  FormProcessorBegin(st);
  // These three defaults stand when their fields are blank or absent, because the walk overwrites
  // them just with non-empty values.
  std::string name, addr, port, timeout = "1000", bind = "On", reuse = "Off", action, list;
  bool ok = FormWalkFields(fields, st, [&](const FormPostField& f, const std::string& n) {
    if (st->status != 1) return;
    std::string v = FormTrim(FormValue(f));
    // The array name is written during the walk, so it takes effect even when the post carries no
    // member action.
    if (n == "ARRAYNAME" && AdvCheckOneWord(v, st)) FormGenericLine(files, f, st);
    if (n == "MEMBERNAME") name = v;
    if (n == "RCAADDR") addr = v;
    if (n == "RCAPORT") port = v;
    if (n == "TIMEOUT" && !v.empty()) timeout = v;
    if (n == "BINDSPECIFIC" && !v.empty() && AdvCheckOneWord(v, st)) bind = v;
    if (n == "REUSEADDR" && !v.empty() && AdvCheckOneWord(v, st)) reuse = v;
    if (n == "ACTION") action = v;
    if (n == "LIST") list = v;
  });
  if (!ok || st->status != 1) return;
  int a = static_cast<int>(number(action));
  // The row is turned into a block name before anything is written, as the block functions below
  // find their block by name.
  std::string target = memberAt(files, number(list));
  // Actions 1 to 3 write a member and 4 removes one; another number leaves the member blocks
  // alone.
  if (a >= 1 && a <= 3) {
    if (name.empty() || addr.empty() || port.empty()) {
      FormFail(st, kMsgRequired);
      return;
    }
    std::string portText = AdvNumberText(port), timeoutText = AdvNumberText(timeout);
    // The structure holds pointers into the local strings, which must stay alive and unchanged
    // until CfgWriteMember returns.
    CfgMember m{};
    m.name = name.data();
    m.RCAAddr = addr.data();
    m.RCAPort = portText.data();
    m.Timeout = timeoutText.data();
    m.BindSpecific = bind.data();
    m.ReuseAddr = reuse.data();
    // With no Member block yet, target is empty and a null pointer is passed, so a first member
    // can be added without a reference block.
    if (!CfgWriteMember(files, &m, target.empty() ? nullptr : target.c_str(), a)) FormRefuse(st, kCheckOneWord);
    return;
  }
  if (a == 4 && !target.empty()) {
    CfgRemoveNamedBlock(files, target.c_str());
    // ArrayName goes together with the last Member block, even if this same post has just set it.
    if (!FormHasDirective(files, CFG_KW_MEMBER)) FormRemoveDirective(files, CFG_KW_ARRAYNAME);
  }
}

void FormPage_RCA(FormTemplate* t, FormStatus* st, CfgFile* files) {
  int rows = 0;
  FormWalkTemplate(t, [&](int k, const char* line) {
    switch (k) {
      case 0: FormPutDirectiveWord(line, CFG_KW_ARRAYNAME, 2, 0, "", files); break;
      // The numbers offered in slot 2 come back as LIST, and memberAt counts Member lines to find
      // the block, so the rows printed here must keep that order.
      case 1: rows = FormPutMemberRows(line, files); break;
      case 2: FormPutNumberOptions(line, 1, rows, 1); break;
      case 3: AdvPrintStatus(line, st); break;
      default: FormPrintLine(line, ""); break;
    }
  });
}
