// DPI packets: building, writing and parsing.
#include "snmpsdk/dpi/dpi_packet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>

namespace {

// Single output buffer for this file: Writer fills it from the start and finish() returns its
// address. A packet handed to a caller is therefore overwritten by the next build, must be sent or
// copied before then, and is not to be freed.
unsigned char g_buffer[DPI_BUFFER_SIZE];
// Set to zero at the start of write() and raised by writeVarBinds(); mkDPIresponse() compares it
// with the caller's error index.
int g_varBindsWritten = 0;
uint16_t g_packetId = 0;
int g_debugLevel = 0;

// These types are held in a record as one 32-bit word in host byte order and travel high byte
// first. validValue(), readValue(), writeValue() and copyValue() all branch on this answer, so a
// type added here changes its length rule, its storage and its wire form together.
bool isIntegerType(int type) {
  return type == SNMP_TYPE_Integer32 || type == SNMP_TYPE_Counter32 || type == SNMP_TYPE_Gauge32 ||
         type == SNMP_TYPE_TimeTicks || type == SNMP_TYPE_UInteger32;
}

// Whether a value type and length go together.
bool validValue(int type, long length) {
  // The length arrives as a long so that this range test comes before the callers narrow it to the
  // 16 bits of value_len; 65536 is refused here instead of turning into 0.
  if (length < 0 || length > 0xFFFF) return false;
  switch (type) {
    case SNMP_TYPE_OCTET_STRING:
    case SNMP_TYPE_DisplayString:
    case SNMP_TYPE_BIT_STRING:
    case SNMP_TYPE_Opaque: return true;
    case SNMP_TYPE_OBJECT_IDENTIFIER: return length > 0;
    case SNMP_TYPE_NULL:
    case SNMP_TYPE_noSuchObject:
    case SNMP_TYPE_noSuchInstance:
    case SNMP_TYPE_endOfMibView: return length <= 4;
    case SNMP_TYPE_IpAddress: return length == 4;
    case SNMP_TYPE_NsapAddress: return length == 1 || (length >= 4 && length <= 21);
    case SNMP_TYPE_Counter64: return length == 8;
    // An unknown type ends here too: it is not an integer type, so it is refused whatever its
    // length.
    default: return isIntegerType(type) && length == 4;
  }
}

// A null text gives a null copy, the same result as a failed allocation. Callers with an optional
// text therefore test the source as well as the copy before they report a failure.
char* copyText(const char* text) {
  if (!text) return nullptr;
  return strdup(text);
}

// Group followed by instance, the final dot removed.
char* fullIdentifier(const char* group, const char* instance) {
  // No separator is put between the parts, so the group has to bring its own final dot: "1.3.6."
  // and "1.0" give "1.3.6.1.0", while "1.3.6." without an instance gives "1.3.6".
  std::string full = group;
  if (instance && *instance) full += instance;
  if (!full.empty() && full.back() == '.') full.pop_back();
  return strdup(full.c_str());
}

// Releases a list of entries or varbinds with the texts (and values) they own.
template <typename Entry>
void freeList(Entry* p) {
  while (p) {
    // The link is read before the entry is released, because p->next_p is gone after free(p).
    Entry* next = p->next_p;
    free(p->object_p);
    free(p->group_p);
    free(p->instance_p);
    // Set entries own a value besides their texts; the compile-time test keeps this line out of
    // the instantiation for get entries.
    if constexpr (std::is_same_v<Entry, snmp_dpi_set_packet>) free(p->value_p);
    free(p);
    p = next;
  }
}

void freeSet(snmp_dpi_set_packet* p) { freeList(p); }
void freeGet(snmp_dpi_get_packet* p) { freeList(p); }

// Releases the union member that packet_type selects, so the type must be set before a body is
// attached and must not change afterwards. Null members are accepted, which lets half-built and
// half-parsed headers be released through the same path.
void freeBody(snmp_dpi_hdr* hdr) {
  switch (hdr->packet_type) {
    case SNMP_DPI_GET:
    case SNMP_DPI_GETNEXT: freeGet(hdr->data_u.get_p); break;
    case SNMP_DPI_SET:
    case SNMP_DPI_COMMIT:
    case SNMP_DPI_UNDO: freeSet(hdr->data_u.set_p); break;
    case SNMP_DPI_RESPONSE:
      if (hdr->data_u.resp_p) freeSet(hdr->data_u.resp_p->varBind_p);
      free(hdr->data_u.resp_p);
      break;
    case SNMP_DPI_TRAP:
      if (hdr->data_u.trap_p) {
        freeSet(hdr->data_u.trap_p->varBind_p);
        free(hdr->data_u.trap_p->enterprise_p);
      }
      free(hdr->data_u.trap_p);
      break;
    case SNMP_DPI_REGISTER:
      for (snmp_dpi_reg_packet* p = hdr->data_u.reg_p; p;) {
        snmp_dpi_reg_packet* next = p->next_p;
        free(p->group_p);
        free(p);
        p = next;
      }
      break;
    case SNMP_DPI_UNREGISTER:
      for (snmp_dpi_ureg_packet* p = hdr->data_u.ureg_p; p;) {
        snmp_dpi_ureg_packet* next = p->next_p;
        free(p->group_p);
        free(p);
        p = next;
      }
      break;
    case SNMP_DPI_OPEN:
      if (hdr->data_u.open_p) {
        free(hdr->data_u.open_p->oid_p);
        free(hdr->data_u.open_p->description_p);
        free(hdr->data_u.open_p->password_p);
      }
      free(hdr->data_u.open_p);
      break;
    // CLOSE lands here because its record owns no further memory, and ARE_YOU_THERE because it has
    // no body, which makes this free(nullptr).
    default: free(hdr->data_u.any_p); break;
  }
  // Clearing the pointer leaves no dangling body in the header once its contents are gone.
  hdr->data_u.any_p = nullptr;
}

template <typename T>
T* allocZero() {
  return static_cast<T*>(calloc(1, sizeof(T)));
}

snmp_dpi_hdr* newHeader(int type) {
  snmp_dpi_hdr* hdr = allocZero<snmp_dpi_hdr>();
  if (!hdr) return nullptr;
  hdr->proto_major = SNMP_DPI_PROTOCOL;
  hdr->proto_version = SNMP_DPI_VERSION;
  hdr->proto_release = SNMP_DPI_RELEASE;
  // The counter is 16 bits wide, so the id after 65535 is 0. Responses do not take a number from
  // it; mkDPIresponse() repeats the request's id.
  hdr->packet_id = g_packetId++;
  hdr->packet_type = static_cast<unsigned char>(type);
  return hdr;
}

// ---- writing ----

class Writer {
 public:
  Writer() : pos_(0), failed_(false), tooLarge_(false) {}
  void put8(unsigned v) {
    if (room(1)) g_buffer[pos_++] = static_cast<unsigned char>(v);
  }
  // High byte first, which is the order Reader::get16() expects: 0x0102 is written as 01 02.
  // put8() keeps just the low eight bits, so no mask is needed for the second byte.
  void put16(unsigned v) {
    put8(v >> 8);
    put8(v);
  }
  void put32(uint32_t v) {
    put16(v >> 16);
    put16(v & 0xFFFF);
  }
  void putText(const char* text) {
    // A null text is written as a lone zero byte, exactly like an empty one. Reader::getText()
    // turns that byte back into NULL, so the difference between the two does not survive a round
    // trip.
    const size_t n = text ? strlen(text) : 0;
    if (n && room(n)) {
      memcpy(g_buffer + pos_, text, n);
      pos_ += n;
    }
    put8(0);
  }
  void putBytes(const void* bytes, size_t n) {
    if (n && room(n)) {
      memcpy(g_buffer + pos_, bytes, n);
      pos_ += n;
    }
  }
  void fail() { failed_ = true; }
  bool failed() const { return failed_; }
  bool tooLarge() const { return tooLarge_; }
  size_t pos() const { return pos_; }
  // Writes the length field; the bytes, or NULL after a failure.
  unsigned char* finish() {
    if (failed_) return nullptr;
    // The length field does not count its own two bytes: a version 2 packet with just the 8-byte
    // header carries 6. write() has reserved these two bytes with its opening put16(0).
    const size_t length = pos_ - 2;
    g_buffer[0] = static_cast<unsigned char>(length >> 8);
    g_buffer[1] = static_cast<unsigned char>(length);
    return g_buffer;
  }

 private:
  bool room(size_t n) {
    if (failed_) return false;
    if (pos_ + n > DPI_MAX_PACKET) {
      // tooLarge_ is set here alone, so mkDPIresponse() can tell a packet that outgrew
      // DPI_MAX_PACKET from one whose record was incomplete, which sets failed_ through fail().
      failed_ = tooLarge_ = true;
      return false;
    }
    return true;
  }
  size_t pos_;
  bool failed_;
  bool tooLarge_;
};

void writeValue(Writer& w, const snmp_dpi_set_packet* v, int version) {
  int type = v->value_type;
  // Records use one code for an IP address; the version 1 code exists just on the wire.
  // readValue() makes the opposite change, and mkDPIset_packet() refuses the version 1 code.
  if (version == 1 && type == SNMP_TYPE_IpAddress) type = SNMP_TYPE_IpAddress_V1;
  w.put8(static_cast<unsigned>(type));
  w.put16(v->value_len);
  if (v->value_len == 0) return;
  if (!v->value_p) {
    w.fail();
    return;
  }
  if (isIntegerType(v->value_type)) {
    uint32_t word;
    // The value is untyped memory, so it is copied into a word instead of being read through a
    // cast pointer, which would assume alignment and type. put32() then turns the host-order word
    // into network order.
    memcpy(&word, v->value_p, sizeof word);
    w.put32(word);
  } else if (v->value_type == SNMP_TYPE_Counter64) {
    // A 64-bit counter is kept as two host-order words with the high one first. The value 2^32 + 5
    // is the words 1 and 5, not a native 64-bit integer, which would have the halves swapped on a
    // little-endian host.
    uint32_t words[2];
    memcpy(words, v->value_p, sizeof words);
    w.put32(words[0]);
    w.put32(words[1]);
  } else {
    w.putBytes(v->value_p, v->value_len);
  }
}

void writeVarBinds(Writer& w, const snmp_dpi_set_packet* list, int version) {
  for (const snmp_dpi_set_packet* v = list; v; v = v->next_p) {
    // Version 1 sends the full identifier as one text, later versions the group and the instance
    // as two; readVarBinds() has to follow the same split.
    if (version == 1) {
      w.putText(v->object_p);
    } else {
      w.putText(v->group_p);
      w.putText(v->instance_p);
    }
    writeValue(w, v, version);
    ++g_varBindsWritten;
  }
}

bool endsWithDot(const char* text) {
  const size_t n = text ? strlen(text) : 0;
  return n > 0 && text[n - 1] == '.';
}

void writeBody(Writer& w, const snmp_dpi_hdr* hdr) {
  const int version = hdr->proto_version;
  switch (hdr->packet_type) {
    case SNMP_DPI_GET:
    case SNMP_DPI_GETNEXT:
      // A body without entries is refused here, since the loop below would otherwise produce a
      // bare header. The failure flag is enough; the loop simply does not run.
      if (!hdr->data_u.get_p) w.fail();
      for (const snmp_dpi_get_packet* e = hdr->data_u.get_p; e; e = e->next_p) {
        if (version == 1) {
          w.putText(e->object_p);
          // Version 1 adds the group to GETNEXT alone. For GET the reader has no group on the wire
          // and takes the whole object identifier instead.
          if (hdr->packet_type == SNMP_DPI_GETNEXT) w.putText(e->group_p);
        } else {
          w.putText(e->group_p);
          w.putText(e->instance_p);
        }
      }
      break;
    case SNMP_DPI_SET:
    case SNMP_DPI_COMMIT:
    case SNMP_DPI_UNDO:
      if (!hdr->data_u.set_p) w.fail();
      writeVarBinds(w, hdr->data_u.set_p, version);
      break;
    case SNMP_DPI_RESPONSE: {
      const snmp_dpi_resp_packet* r = hdr->data_u.resp_p;
      if (!r) {
        w.fail();
        break;
      }
      // The error code is stored as a signed char, so 200 is held as -56; the cast to unsigned
      // char restores 200 before it is written.
      w.put8(static_cast<unsigned char>(r->error_code));
      if (version != 1) w.put32(r->error_index);
      writeVarBinds(w, r->varBind_p, version);
      break;
    }
    case SNMP_DPI_TRAP: {
      const snmp_dpi_trap_packet* t = hdr->data_u.trap_p;
      if (!t) {
        w.fail();
        break;
      }
      // Protocol 1.0 has one byte each for the generic and specific codes and no enterprise.
      // Version 1.1 and version 2 use four bytes each followed by the enterprise text, which is a
      // lone zero byte when absent.
      if (version == 1 && hdr->proto_release == 0) {
        w.put8(static_cast<unsigned>(t->generic));
        w.put8(static_cast<unsigned>(t->specific));
      } else {
        w.put32(static_cast<uint32_t>(t->generic));
        w.put32(static_cast<uint32_t>(t->specific));
        w.putText(t->enterprise_p);
      }
      writeVarBinds(w, t->varBind_p, version);
      break;
    }
    case SNMP_DPI_REGISTER:
      if (!hdr->data_u.reg_p) w.fail();
      for (const snmp_dpi_reg_packet* e = hdr->data_u.reg_p; e; e = e->next_p) {
        // DPIvalidGroupId() accepts a group without a final dot, but this does not.
        // mkDPIregister() with "1.3.6" therefore gets as far as writing and then returns NULL,
        // while "1.3.6." works.
        if (!endsWithDot(e->group_p)) w.fail();
        if (version != 1) {
          w.put32(static_cast<uint32_t>(e->priority));
          w.put16(e->timeout);
          w.put8(e->view_selection);
          w.put8(e->bulk_selection);
        }
        w.putText(e->group_p);
      }
      break;
    case SNMP_DPI_UNREGISTER:
      if (!hdr->data_u.ureg_p) w.fail();
      for (const snmp_dpi_ureg_packet* e = hdr->data_u.ureg_p; e; e = e->next_p) {
        if (!endsWithDot(e->group_p)) w.fail();
        w.put8(e->reason_code);
        w.putText(e->group_p);
      }
      break;
    case SNMP_DPI_OPEN: {
      const snmp_dpi_open_packet* o = hdr->data_u.open_p;
      if (!o) {
        w.fail();
        break;
      }
      w.put16(o->timeout);
      w.put16(o->max_varBinds);
      w.put8(o->character_set);
      w.putText(o->oid_p);
      w.putText(o->description_p);
      w.put16(o->password_len);
      if (o->password_len) {
        // fail() has to come before putBytes(): room() then refuses the copy, and memcpy() is not
        // reached with a null source. write() uses the same order for the community.
        if (!o->password_p) w.fail();
        w.putBytes(o->password_p, o->password_len);
      }
      break;
    }
    case SNMP_DPI_CLOSE:
      if (!hdr->data_u.close_p) {
        w.fail();
        break;
      }
      w.put8(hdr->data_u.close_p->reason_code);
      break;
    case SNMP_DPI_ARE_YOU_THERE: break;
    default: w.fail(); break;
  }
}

bool carriesCommunity(int type) {
  return type == SNMP_DPI_GET || type == SNMP_DPI_GETNEXT || type == SNMP_DPI_SET || type == SNMP_DPI_COMMIT ||
         type == SNMP_DPI_UNDO;
}

// Writes the header and then the body into g_buffer. The header is 6 bytes for version 1 and 8 for
// version 2, which adds the packet id; pDPIpacket() reads the type at offsets 5 and 7 accordingly.
// The hdr stays with the caller, and tooLarge may be null.
unsigned char* write(const snmp_dpi_hdr* hdr, bool* tooLarge) {
  g_varBindsWritten = 0;
  Writer w;
  w.put16(0);
  w.put8(hdr->proto_major);
  w.put8(hdr->proto_version);
  w.put8(hdr->proto_release);
  if (hdr->proto_version != 1) w.put16(hdr->packet_id);
  w.put8(hdr->packet_type);
  if (hdr->proto_version != 1 && carriesCommunity(hdr->packet_type)) {
    w.put16(hdr->community_len);
    if (hdr->community_len) {
      if (!hdr->community_p) w.fail();
      w.putBytes(hdr->community_p, hdr->community_len);
    }
  }
  writeBody(w, hdr);
  if (tooLarge) *tooLarge = w.tooLarge();
  return w.finish();
}

// ---- parsing ----

class Reader {
 public:
  Reader(const unsigned char* p, size_t pos, size_t end) : p_(p), pos_(pos), end_(end), ok_(true) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ >= end_; }
  unsigned get8() {
    if (!need(1)) return 0;
    return p_[pos_++];
  }
  unsigned get16() {
    // The high byte is read in a statement of its own because C++ does not fix the order in which
    // the two operands of | are evaluated. get32() does the same with its halves.
    unsigned hi = get8();
    return (hi << 8) | get8();
  }
  uint32_t get32() {
    uint32_t hi = get16();
    return (hi << 16) | get16();
  }
  // A text that must end inside the packet: a heap copy, or NULL for an
  // absent (empty) text.
  char* getText() {
    if (!ok_) return nullptr;
    // The search stops at end_, so a text whose zero byte is missing is a failure and not a read
    // past the packet. At the end of the packet the range is empty, which fails in the same way.
    const void* zero = memchr(p_ + pos_, 0, end_ - pos_);
    if (!zero) {
      ok_ = false;
      return nullptr;
    }
    const size_t n = static_cast<const unsigned char*>(zero) - (p_ + pos_);
    // NULL stands for both an empty text and a failure. Callers therefore test ok() too, and test
    // the pointer when the text is mandatory.
    char* text = nullptr;
    if (n > 0) {
      text = static_cast<char*>(malloc(n + 1));
      if (!text) {
        ok_ = false;
        return nullptr;
      }
      memcpy(text, p_ + pos_, n);
      text[n] = '\0';
    }
    pos_ += n + 1;
    return text;
  }
  const unsigned char* getBytes(size_t n) {
    if (!need(n)) return nullptr;
    const unsigned char* at = p_ + pos_;
    pos_ += n;
    return at;
  }
  void fail() { ok_ = false; }

 private:
  bool need(size_t n) {
    // Comparing n with the bytes left, not pos_ + n with end_, avoids overflow for a large n. The
    // subtraction cannot wrap because pos_ does not pass end_.
    if (!ok_ || end_ - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  const unsigned char* p_;
  size_t pos_;
  size_t end_;
  bool ok_;
};

// The value of a varbind; false when it cannot be read.
bool readValue(Reader& r, snmp_dpi_set_packet* v, int version) {
  int type = static_cast<int>(r.get8());
  const unsigned length = r.get16();
  if (!r.ok()) return false;
  if (version == 1 && type == SNMP_TYPE_IpAddress_V1) type = SNMP_TYPE_IpAddress;
  // The length is checked against the type before any bytes are used, so the integer branch can
  // rely on four bytes and the Counter64 branch on eight.
  if (!validValue(type, length)) return false;
  const unsigned char* bytes = r.getBytes(length);
  // A zero length still yields a non-null pointer from getBytes(), so NULL here means that the
  // packet is too short.
  if (!bytes) return false;
  v->value_type = static_cast<unsigned char>(type);
  v->value_len = static_cast<unsigned short>(length);
  if (length == 0) return true;
  if (isIntegerType(type)) {
    const uint32_t word = (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
                          (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
    v->value_p = malloc(sizeof word);
    if (!v->value_p) return false;
    memcpy(v->value_p, &word, sizeof word);
  } else if (type == SNMP_TYPE_Counter64) {
    uint32_t words[2];
    for (int i = 0; i < 2; ++i) {
      const unsigned char* b = bytes + 4 * i;
      words[i] = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                 (static_cast<uint32_t>(b[2]) << 8) | b[3];
    }
    v->value_p = malloc(sizeof words);
    if (!v->value_p) return false;
    memcpy(v->value_p, words, sizeof words);
  } else {
    // One extra zero byte follows the value, so a display string can be used as a C string.
    // value_len does not count it, and binary values may hold zero bytes of their own.
    auto* copy = static_cast<unsigned char*>(malloc(length + 1u));
    if (!copy) return false;
    memcpy(copy, bytes, length);
    copy[length] = 0;
    v->value_p = copy;
  }
  return true;
}

// Varbinds up to the end of the body; `atLeastOne` for SET, COMMIT, UNDO.
bool readVarBinds(Reader& r, snmp_dpi_set_packet** list, int version, bool atLeastOne) {
  snmp_dpi_set_packet** tail = list;
  // The wire has no varbind count, so the list runs to the end of the packet. Leftover bytes are
  // taken for another varbind and make the parse fail if they do not form one.
  while (!r.atEnd()) {
    snmp_dpi_set_packet* v = allocZero<snmp_dpi_set_packet>();
    if (!v) return false;
    *tail = v;
    // The new entry is linked in before its fields are read. When a later step returns false, the
    // partial entry already hangs from the header and fDPIparse() releases it; the other list
    // readers work the same way.
    tail = &v->next_p;
    if (version == 1) {
      v->object_p = r.getText();
      if (!r.ok() || !v->object_p) return false;
      // A version 1 varbind does not tell where the group ends, so the whole identifier becomes
      // the group and the instance stays NULL.
      v->group_p = copyText(v->object_p);
    } else {
      v->group_p = r.getText();
      v->instance_p = r.getText();
      if (!r.ok() || !v->group_p) return false;
      v->object_p = fullIdentifier(v->group_p, v->instance_p);
    }
    if (!v->group_p || !v->object_p) return false;
    if (!readValue(r, v, version)) return false;
  }
  return !atLeastOne || *list;
}

bool readGets(Reader& r, snmp_dpi_hdr* hdr) {
  snmp_dpi_get_packet** tail = &hdr->data_u.get_p;
  const int version = hdr->proto_version;
  while (!r.atEnd()) {
    snmp_dpi_get_packet* e = allocZero<snmp_dpi_get_packet>();
    if (!e) return false;
    *tail = e;
    tail = &e->next_p;
    if (version == 1) {
      e->object_p = r.getText();
      if (hdr->packet_type == SNMP_DPI_GETNEXT) e->group_p = r.getText();
      if (!r.ok() || !e->object_p) return false;
      // For a version 1 GET, or a GETNEXT with an empty group, the group is a copy of the object
      // identifier. Nothing then remains beyond it, and the instance stays NULL.
      if (!e->group_p) e->group_p = copyText(e->object_p);
      if (!e->group_p) return false;
      // The instance is what the object identifier has beyond its group.
      const size_t g = strlen(e->group_p);
      // With object "1.3.6.1.0", the group "1.3.6." has length 6 and leaves "1.0". The group
      // "1.3.6" has length 5 and leaves ".1.0", whose leading dot is skipped, so both give the
      // same instance.
      if (strncmp(e->object_p, e->group_p, g) == 0 && e->object_p[g]) {
        e->instance_p = copyText(e->object_p + g + (e->object_p[g] == '.' ? 1 : 0));
      }
    } else {
      e->group_p = r.getText();
      e->instance_p = r.getText();
      if (!r.ok() || !e->group_p) return false;
      e->object_p = fullIdentifier(e->group_p, e->instance_p);
      if (!e->object_p) return false;
    }
  }
  return hdr->data_u.get_p != nullptr;
}

bool readBody(Reader& r, snmp_dpi_hdr* hdr) {
  const int version = hdr->proto_version;
  switch (hdr->packet_type) {
    case SNMP_DPI_GET:
    case SNMP_DPI_GETNEXT: return readGets(r, hdr);
    case SNMP_DPI_SET:
    case SNMP_DPI_COMMIT:
    case SNMP_DPI_UNDO: return readVarBinds(r, &hdr->data_u.set_p, version, true);
    case SNMP_DPI_RESPONSE: {
      auto* resp = allocZero<snmp_dpi_resp_packet>();
      if (!resp) return false;
      hdr->data_u.resp_p = resp;
      resp->error_code = static_cast<signed char>(r.get8());
      if (version == 1) {
        // Version 1 carries no error index, so one is derived: 1 for any error, 0 for none.
        resp->error_index = resp->error_code ? 1 : 0;
      } else {
        resp->error_index = r.get32();
      }
      return r.ok() && readVarBinds(r, &resp->varBind_p, version, false);
    }
    case SNMP_DPI_TRAP: {
      auto* trap = allocZero<snmp_dpi_trap_packet>();
      if (!trap) return false;
      hdr->data_u.trap_p = trap;
      if (version == 1 && hdr->proto_release == 0) {
        trap->generic = static_cast<int32_t>(r.get8());
        trap->specific = static_cast<int32_t>(r.get8());
      } else {
        trap->generic = static_cast<int32_t>(r.get32());
        trap->specific = static_cast<int32_t>(r.get32());
        trap->enterprise_p = r.getText();
      }
      return r.ok() && readVarBinds(r, &trap->varBind_p, version, false);
    }
    case SNMP_DPI_REGISTER: {
      snmp_dpi_reg_packet** tail = &hdr->data_u.reg_p;
      while (!r.atEnd()) {
        auto* e = allocZero<snmp_dpi_reg_packet>();
        if (!e) return false;
        *tail = e;
        tail = &e->next_p;
        if (version != 1) {
          e->priority = static_cast<int32_t>(r.get32());
          e->timeout = static_cast<unsigned short>(r.get16());
          e->view_selection = static_cast<unsigned char>(r.get8());
          e->bulk_selection = static_cast<unsigned char>(r.get8());
        }
        e->group_p = r.getText();
        if (!r.ok() || !e->group_p) return false;
      }
      return hdr->data_u.reg_p != nullptr;
    }
    case SNMP_DPI_UNREGISTER: {
      snmp_dpi_ureg_packet** tail = &hdr->data_u.ureg_p;
      while (!r.atEnd()) {
        auto* e = allocZero<snmp_dpi_ureg_packet>();
        if (!e) return false;
        *tail = e;
        tail = &e->next_p;
        e->reason_code = static_cast<unsigned char>(r.get8());
        e->group_p = r.getText();
        if (!r.ok() || !e->group_p) return false;
      }
      return hdr->data_u.ureg_p != nullptr;
    }
    case SNMP_DPI_OPEN: {
      auto* o = allocZero<snmp_dpi_open_packet>();
      if (!o) return false;
      hdr->data_u.open_p = o;
      o->timeout = static_cast<unsigned short>(r.get16());
      o->max_varBinds = static_cast<unsigned short>(r.get16());
      o->character_set = static_cast<unsigned char>(r.get8());
      o->oid_p = r.getText();
      o->description_p = r.getText();
      o->password_len = static_cast<unsigned short>(r.get16());
      if (!r.ok()) return false;
      if (o->password_len) {
        const unsigned char* bytes = r.getBytes(o->password_len);
        if (!bytes) return false;
        // Unlike texts and string values, the password gets no closing zero byte; password_len is
        // the sole record of its size. The community is kept the same way.
        o->password_p = static_cast<unsigned char*>(malloc(o->password_len));
        if (!o->password_p) return false;
        memcpy(o->password_p, bytes, o->password_len);
      }
      // The description may be empty and is then NULL, but an OPEN without an object identifier is
      // refused.
      return r.ok() && o->oid_p;
    }
    case SNMP_DPI_CLOSE: {
      auto* c = allocZero<snmp_dpi_close_packet>();
      if (!c) return false;
      hdr->data_u.close_p = c;
      c->reason_code = static_cast<unsigned char>(r.get8());
      return r.ok();
    }
    case SNMP_DPI_ARE_YOU_THERE: return true;
    default: return false;
  }
}

bool acceptedType(int type) {
  // The range test relies on the numeric order of the type codes: a new code between GET and UNDO
  // would pass here at once, though readBody() still refuses a type it has no case for.
  return (type >= SNMP_DPI_GET && type <= SNMP_DPI_UNDO) || type == SNMP_DPI_ARE_YOU_THERE;
}

// A varbind's value bytes in the form the record keeps.
void* copyValue(int type, int length, const void* value) {
  // NULL is the regular result for an empty value, so mkDPIset_packet() takes it for an allocation
  // failure just when the length is above zero.
  if (length == 0) return nullptr;
  const size_t bytes = isIntegerType(type) || type == SNMP_TYPE_Counter64 ? static_cast<size_t>(length)
                                                                          : static_cast<size_t>(length) + 1;
  auto* copy = static_cast<unsigned char*>(malloc(bytes));
  if (!copy) return nullptr;
  memcpy(copy, value, static_cast<size_t>(length));
  if (bytes > static_cast<size_t>(length)) copy[length] = 0;
  return copy;
}

// Walks from the head on every call, so building a list of n entries costs on the order of n
// squared steps.
template <typename Entry>
Entry* lastOf(Entry* list) {
  while (list && list->next_p) list = list->next_p;
  return list;
}

// Takes over the list: on success the head comes back, with the new entry at the tail; on failure
// the whole list is released along with the new entry and NULL is returned. Callers must replace
// their pointer by the result and not use the old one after NULL.
snmp_dpi_get_packet* appendGet(snmp_dpi_get_packet* list, const char* group, const char* instance) {
  if (!DPIvalidGroupId(group) || (instance && !DPIvalidInstanceId(instance))) {
    freeGet(list);
    return nullptr;
  }
  auto* e = allocZero<snmp_dpi_get_packet>();
  if (e) {
    e->group_p = copyText(group);
    e->instance_p = copyText(instance);
    e->object_p = fullIdentifier(group, instance);
  }
  if (!e || !e->group_p || !e->object_p || (instance && !e->instance_p)) {
    freeGet(e);
    freeGet(list);
    return nullptr;
  }
  if (!list) return e;
  lastOf(list)->next_p = e;
  return list;
}

// Reads a decimal arc at *p (advancing it); false when none.
bool readArc(const char*& p, unsigned long long* value) {
  if (*p < '0' || *p > '9') return false;
  unsigned long long v = 0;
  while (*p >= '0' && *p <= '9') {
    // Digits stop counting once the value reaches 100000000000, which keeps a long digit run from
    // overflowing while the loop still steps over it. The value then stays large, and that is
    // enough for callers that compare it with no more than 2 and 40.
    if (v < 100000000000ULL) v = v * 10 + static_cast<unsigned>(*p - '0');
    ++p;
  }
  *value = v;
  return true;
}

}  // namespace

bool DPIvalidInstanceId(const char* text) {
  if (!text || !*text) return false;
  const char* p = text;
  for (;;) {
    unsigned long long arc;
    if (!readArc(p, &arc)) return false;
    if (*p == '\0') return true;
    if (*p != '.') return false;
    // After a dot the loop demands another arc, so "1.0" passes while "1.", ".1" and "1..0" fail.
    // A final dot is accepted in a group but not in an instance.
    ++p;
  }
}

bool DPIvalidGroupId(const char* text) {
  if (!text || !*text) return false;
  const char* p = text;
  unsigned long long first, second;
  if (!readArc(p, &first)) return false;
  bool haveSecond = false;
  second = 0;
  if (*p == '.') {
    ++p;
    if (*p) {
      if (!readArc(p, &second)) return false;
      haveSecond = true;
    }
  } else if (*p) {
    return false;
  }
  if (first > 2) return false;
  // Under the first arcs 0 and 1 a second arc is required and must be below 40, as object
  // identifiers prescribe: "1.3." passes, "1." and "1.40" fail. Under 2 both "2." and "2.999"
  // pass.
  if (first < 2 && (!haveSecond || second >= 40)) return false;
  // The remaining arcs: digits and single dots, a final dot allowed.
  while (*p) {
    if (*p != '.') return false;
    ++p;
    if (!*p) break;
    unsigned long long arc;
    if (!readArc(p, &arc)) return false;
  }
  return true;
}

// Turns a received packet into a heap record that the caller releases with fDPIparse(), or returns
// NULL. Texts and values are copied, so the record stays valid after the receive buffer is reused.
snmp_dpi_hdr* pDPIpacket(const unsigned char* packet, size_t size) {
  if (!packet || size < 2) return nullptr;
  const size_t end = DPI_PACKET_LEN(packet);
  // end is an offset from the packet's first byte and so includes the length field. It may be
  // below size, in which case the bytes after it are ignored; 6 is the shortest header, that of
  // version 1.
  if (end > size || end < 6) return nullptr;
  const int major = packet[2];
  const int version = packet[3];
  const int release = packet[4];
  if (major != SNMP_DPI_PROTOCOL) return nullptr;
  if (!((version == 2 && release == 0) || (version == 1 && (release == 0 || release == 1)))) return nullptr;
  size_t pos;
  snmp_dpi_hdr* hdr = allocZero<snmp_dpi_hdr>();
  if (!hdr) return nullptr;
  hdr->proto_major = static_cast<unsigned char>(major);
  hdr->proto_version = static_cast<unsigned char>(version);
  hdr->proto_release = static_cast<unsigned char>(release);
  if (version == 2) {
    if (end < 8) {
      free(hdr);
      return nullptr;
    }
    hdr->packet_id = static_cast<unsigned short>((packet[5] << 8) | packet[6]);
    hdr->packet_type = packet[7];
    pos = 8;
  } else {
    hdr->packet_type = packet[5];
    pos = 6;
  }
  if (!acceptedType(hdr->packet_type)) {
    free(hdr);
    return nullptr;
  }
  Reader r(packet, pos, end);
  bool ok = true;
  if (version == 2 && carriesCommunity(hdr->packet_type)) {
    hdr->community_len = static_cast<unsigned short>(r.get16());
    if (hdr->community_len) {
      const unsigned char* bytes = r.getBytes(hdr->community_len);
      // A failed read and a failed allocation both leave community_p NULL, so the one test below
      // covers the two cases.
      hdr->community_p = bytes ? static_cast<unsigned char*>(malloc(hdr->community_len)) : nullptr;
      if (hdr->community_p) {
        memcpy(hdr->community_p, bytes, hdr->community_len);
      } else {
        ok = false;
      }
    }
    ok = ok && r.ok();
  }
  // Every type but ARE_YOU_THERE needs a body, so a packet that ends right after the header or the
  // community is refused before readBody() allocates anything.
  if (ok && r.atEnd() && hdr->packet_type != SNMP_DPI_ARE_YOU_THERE) ok = false;
  if (ok) ok = readBody(r, hdr) && r.ok();
  if (!ok) {
    // Releases whatever the parse had attached so far; calloc() left all other pointers null, so
    // they are harmless to free.
    fDPIparse(hdr);
    return nullptr;
  }
  return hdr;
}

void fDPIparse(snmp_dpi_hdr* hdr) {
  if (!hdr) return;
  freeBody(hdr);
  free(hdr->community_p);
  free(hdr);
}

void fDPIset_packet(snmp_dpi_set_packet* list) { freeSet(list); }
void fDPIget_packet(snmp_dpi_get_packet* list) { freeGet(list); }

unsigned char* cDPIpacket(snmp_dpi_hdr* hdr) {
  if (!hdr) return nullptr;
  return write(hdr, nullptr);
}

// The packet lies in g_buffer and not in the record, so it outlives the release. The record is
// released even when writing fails, and the caller must not touch it again.
unsigned char* cDPIpacketFree(snmp_dpi_hdr* hdr) {
  unsigned char* packet = cDPIpacket(hdr);
  fDPIparse(hdr);
  return packet;
}

// Counts the varbinds of the latest write, including any that came after the writer had failed. It
// is 0 when mkDPIresponse() fell back to a tooBig answer.
int DPIvarBindsWritten(void) { return g_varBindsWritten; }

unsigned char* mkDPIopen(const char* oid, const char* description, long timeout, long max_varBinds, int character_set,
                         long password_len, const unsigned char* password) {
  // The limits are tested on the wide parameter types before anything is allocated; the casts to
  // 16 and 8 bits further down rely on them.
  if (!DPIvalidGroupId(oid) || !description || strlen(description) >= 256) return nullptr;
  if (timeout < 0 || timeout >= 65536 || max_varBinds < 0 || max_varBinds >= 65536 || password_len < 0 ||
      password_len >= 65536 || character_set < 0 || character_set > 255 || (password_len > 0 && !password)) {
    return nullptr;
  }
  snmp_dpi_hdr* hdr = newHeader(SNMP_DPI_OPEN);
  if (!hdr) return nullptr;
  auto* o = allocZero<snmp_dpi_open_packet>();
  // Attached before the null test, so the one failure branch below can hand a missing or
  // half-filled body to fDPIparse().
  hdr->data_u.open_p = o;
  if (o) {
    o->oid_p = copyText(oid);
    o->description_p = copyText(description);
    o->timeout = static_cast<unsigned short>(timeout);
    o->max_varBinds = static_cast<unsigned short>(max_varBinds);
    o->character_set = static_cast<unsigned char>(character_set);
    o->password_len = static_cast<unsigned short>(password_len);
    if (password_len) {
      o->password_p = static_cast<unsigned char*>(malloc(static_cast<size_t>(password_len)));
      if (o->password_p) memcpy(o->password_p, password, static_cast<size_t>(password_len));
    }
  }
  if (!o || !o->oid_p || !o->description_p || (password_len && !o->password_p)) {
    fDPIparse(hdr);
    return nullptr;
  }
  return cDPIpacketFree(hdr);
}

unsigned char* mkDPIregister(long timeout, long priority, const char* group, int bulk_selection, int view_selection) {
  if (!DPIvalidGroupId(group) || timeout < 0 || timeout >= 65536 || bulk_selection < 0 || bulk_selection > 255 ||
      view_selection < 0 || view_selection > 255) {
    return nullptr;
  }
  snmp_dpi_hdr* hdr = newHeader(SNMP_DPI_REGISTER);
  if (!hdr) return nullptr;
  auto* e = allocZero<snmp_dpi_reg_packet>();
  hdr->data_u.reg_p = e;
  if (e) {
    e->timeout = static_cast<unsigned short>(timeout);
    e->priority = static_cast<int32_t>(priority);
    e->bulk_selection = static_cast<unsigned char>(bulk_selection);
    e->view_selection = static_cast<unsigned char>(view_selection);
    e->group_p = copyText(group);
  }
  if (!e || !e->group_p) {
    fDPIparse(hdr);
    return nullptr;
  }
  return cDPIpacketFree(hdr);
}

unsigned char* mkDPIunregister(int reason_code, const char* group) {
  if (!DPIvalidGroupId(group) || reason_code < 0 || reason_code > 255) return nullptr;
  snmp_dpi_hdr* hdr = newHeader(SNMP_DPI_UNREGISTER);
  if (!hdr) return nullptr;
  auto* e = allocZero<snmp_dpi_ureg_packet>();
  hdr->data_u.ureg_p = e;
  if (e) {
    e->reason_code = static_cast<unsigned char>(reason_code);
    e->group_p = copyText(group);
  }
  if (!e || !e->group_p) {
    fDPIparse(hdr);
    return nullptr;
  }
  return cDPIpacketFree(hdr);
}

unsigned char* mkDPIclose(int reason_code) {
  if (reason_code < 0 || reason_code > 255) return nullptr;
  snmp_dpi_hdr* hdr = newHeader(SNMP_DPI_CLOSE);
  if (!hdr) return nullptr;
  auto* c = allocZero<snmp_dpi_close_packet>();
  hdr->data_u.close_p = c;
  if (!c) {
    fDPIparse(hdr);
    return nullptr;
  }
  c->reason_code = static_cast<unsigned char>(reason_code);
  return cDPIpacketFree(hdr);
}

unsigned char* mkDPIAreYouThere(void) {
  snmp_dpi_hdr* hdr = newHeader(SNMP_DPI_ARE_YOU_THERE);
  if (!hdr) return nullptr;
  return cDPIpacketFree(hdr);
}

unsigned char* mkDPIresponse(snmp_dpi_hdr* request, long error_code, long error_index, snmp_dpi_set_packet* varbinds) {
  if (!request || error_code < 0 || error_code > 255 || error_index < 0 || error_index > 0x7FFFFFFFL) {
    return nullptr;
  }
  snmp_dpi_hdr hdr{};
  hdr.proto_major = SNMP_DPI_PROTOCOL;
  // The answer takes version, release and packet id from the request, so it is written in the
  // format the request used and can be matched to it.
  hdr.proto_version = request->proto_version;
  hdr.proto_release = request->proto_release;
  hdr.packet_id = request->packet_id;
  hdr.packet_type = SNMP_DPI_RESPONSE;
  snmp_dpi_resp_packet resp{static_cast<signed char>(error_code), static_cast<uint32_t>(error_index), varbinds};
  // Header and body live on the stack here, so this header must not go to fDPIparse(); just the
  // varbind list is on the heap, and it is released at the end.
  hdr.data_u.resp_p = &resp;
  bool tooLarge = false;
  unsigned char* packet = write(&hdr, &tooLarge);
  if (!packet && tooLarge) {
    // Too many or too long varbinds for one packet: the answer says so.
    snmp_dpi_resp_packet small{SNMP_ERROR_tooBig, 0, nullptr};
    hdr.data_u.resp_p = &small;
    // The second write starts again at the beginning of g_buffer, which discards the partial
    // packet. If this one fails too, the caller gets NULL.
    packet = write(&hdr, nullptr);
  } else if (packet && varbinds) {
    const int type = request->packet_type;
    const bool carriesVarBinds = type != SNMP_DPI_REGISTER && type != SNMP_DPI_UNREGISTER && type != SNMP_DPI_OPEN &&
                                 type != SNMP_DPI_CLOSE && type != SNMP_DPI_ARE_YOU_THERE;
    // An error index must point at a varbind that was written: index 3 with two varbinds gives
    // NULL, index 2 passes. The test is skipped for request types whose answers do not refer to
    // varbinds, and when no list was given.
    if (carriesVarBinds && g_varBindsWritten < error_index) packet = nullptr;
  }
  // Follows the writing because the response record borrows the list. The caller's list is gone
  // from here on, whether a packet was made or not.
  freeSet(varbinds);
  return packet;
}

unsigned char* mkDPItrap(long generic, long specific, snmp_dpi_set_packet* varbinds, const char* enterprise) {
  // A specific code goes with generic 6 alone: generic 6 with specific 12 is accepted, generic 2
  // with specific 12 is not.
  if (generic < 0 || generic > 6 || (generic <= 5 && specific != 0) || (enterprise && !DPIvalidGroupId(enterprise))) {
    return nullptr;
  }
  snmp_dpi_hdr* hdr = newHeader(SNMP_DPI_TRAP);
  if (!hdr) return nullptr;
  auto* t = allocZero<snmp_dpi_trap_packet>();
  hdr->data_u.trap_p = t;
  if (!t) {
    // The list is not attached to the header yet, so fDPIparse() would not reach it. After the
    // assignment to varBind_p below, the header owns it and the later failure branch needs no
    // separate release.
    freeSet(varbinds);
    fDPIparse(hdr);
    return nullptr;
  }
  t->generic = static_cast<int32_t>(generic);
  t->specific = static_cast<int32_t>(specific);
  t->varBind_p = varbinds;
  t->enterprise_p = copyText(enterprise);
  if (enterprise && !t->enterprise_p) {
    fDPIparse(hdr);
    return nullptr;
  }
  return cDPIpacketFree(hdr);
}

snmp_dpi_get_packet* mkDPIget_packet(snmp_dpi_get_packet* list, const char* group, const char* instance) {
  return appendGet(list, group, instance);
}

snmp_dpi_next_packet* mkDPInext_packet(snmp_dpi_next_packet* list, const char* group, const char* instance) {
  return appendGet(list, group, instance);
}

// Like appendGet(), takes over the list and releases all of it on failure. The value is copied, so
// the caller keeps its own buffer; for integer types it must hold a host-order 32-bit word, since
// writeValue() converts it.
snmp_dpi_set_packet* mkDPIset_packet(snmp_dpi_set_packet* list, const char* group, const char* instance, int value_type,
                                     int value_len, const void* value) {
  const bool knownType = value_type != SNMP_TYPE_IpAddress_V1 && validValue(value_type, value_len);
  if (!DPIvalidGroupId(group) || (instance && !DPIvalidInstanceId(instance)) || !knownType ||
      (value_len > 0 && !value)) {
    freeSet(list);
    return nullptr;
  }
  auto* v = allocZero<snmp_dpi_set_packet>();
  if (v) {
    v->group_p = copyText(group);
    v->instance_p = copyText(instance);
    v->object_p = fullIdentifier(group, instance);
    v->value_type = static_cast<unsigned char>(value_type);
    v->value_len = static_cast<unsigned short>(value_len);
    v->value_p = copyValue(value_type, value_len, value);
  }
  if (!v || !v->group_p || !v->object_p || (instance && !v->instance_p) || (value_len > 0 && !v->value_p)) {
    freeSet(v);
    freeSet(list);
    return nullptr;
  }
  if (!list) return v;
  lastOf(list)->next_p = v;
  return list;
}

void DPIdebug(int level) {
  // The level starts at 0, so a first call with 0 prints nothing, as does repeating the current
  // level. Going from 1 to 2 does print, because the comparison is between levels and not between
  // on and off.
  if (level == g_debugLevel) return;
  printf("DPI Debug turned %s (level %d)\n", level ? "on" : "off", level);
  if (level) printf("DPI Debug code not available\n");
  printf("%s, built %s\n", DPI_BANNER, __DATE__);
  fflush(stdout);
  g_debugLevel = level;
}

int DPIdebugLevel(void) { return g_debugLevel; }
