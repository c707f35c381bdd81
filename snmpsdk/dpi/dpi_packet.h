// SNMP DPI 2.0 packets (RFC 1592): builders, the writer that turns a packet
// record into bytes, and the parser that turns received bytes into a
// packet record. The parser also reads the older DPI 1.0 and 1.1 layouts.
//
// All multi-byte integers on the wire are big-endian; texts are followed by
// a zero byte and an absent text is a single zero byte. Packets are written
// into one static 4096-byte buffer that stays valid until the next packet
// is built; a packet longer than 4095 bytes is refused. Parsed records and
// varbind lists are heap records: fDPIparse releases a record with all it
// owns. Builders that take a list consume it once they have accepted their
// arguments. Failures are reported by returning NULL; nothing is logged.
//
// Single-threaded: the output buffer, the varbind count and the packet id
// counter belong to the one thread that speaks DPI.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define DPI_BANNER "DPI Version 2.0.13"
#define DPI_BUFFER_SIZE 4096
#define DPI_MAX_PACKET 4095

// Header values.
#define SNMP_DPI_PROTOCOL 2
#define SNMP_DPI_VERSION 2
#define SNMP_DPI_RELEASE 0

// Packet types.
#define SNMP_DPI_GET 1
#define SNMP_DPI_GETNEXT 2
#define SNMP_DPI_SET 3
#define SNMP_DPI_TRAP 4
#define SNMP_DPI_RESPONSE 5
#define SNMP_DPI_REGISTER 6
#define SNMP_DPI_UNREGISTER 7
#define SNMP_DPI_OPEN 8
#define SNMP_DPI_CLOSE 9
#define SNMP_DPI_COMMIT 10
#define SNMP_DPI_UNDO 11
#define SNMP_DPI_GETBULK 12  // neither built nor accepted
#define SNMP_DPI_ARE_YOU_THERE 15

// Value types.
#define SNMP_TYPE_OCTET_STRING 2
#define SNMP_TYPE_OBJECT_IDENTIFIER 3
#define SNMP_TYPE_NULL 4
#define SNMP_TYPE_IpAddress 5
#define SNMP_TYPE_DisplayString 9
#define SNMP_TYPE_BIT_STRING 10
#define SNMP_TYPE_NsapAddress 11
#define SNMP_TYPE_Counter64 13
#define SNMP_TYPE_Opaque 14
#define SNMP_TYPE_noSuchObject 15
#define SNMP_TYPE_noSuchInstance 16
#define SNMP_TYPE_endOfMibView 17
#define SNMP_TYPE_Integer32 129
#define SNMP_TYPE_IpAddress_V1 133  // IpAddress as version-1 packets carry it
#define SNMP_TYPE_Counter32 134
#define SNMP_TYPE_Gauge32 135
#define SNMP_TYPE_TimeTicks 136
#define SNMP_TYPE_UInteger32 140

// Error codes of a RESPONSE (the SNMP error statuses).
#define SNMP_ERROR_noError 0
#define SNMP_ERROR_tooBig 1
#define SNMP_ERROR_genErr 5
#define SNMP_ERROR_noAccess 6
#define SNMP_ERROR_notWritable 17
// Error codes an agent gives to OPEN, REGISTER and UNREGISTER.
#define SNMP_ERROR_DPI_otherError 101
#define SNMP_ERROR_DPI_notFound 102
#define SNMP_ERROR_DPI_alreadyRegistered 103
#define SNMP_ERROR_DPI_mustOpenFirst 105

// One entry of a GET or GETNEXT.
struct snmp_dpi_get_packet {
  char* object_p;  // group followed by instance, its final dot removed
  char* group_p;
  char* instance_p;  // or NULL
  snmp_dpi_get_packet* next_p;
};
typedef snmp_dpi_get_packet snmp_dpi_next_packet;

// One varbind (SET, COMMIT, UNDO, RESPONSE and TRAP). The value of the
// 4-byte integer types is a host-order uint32_t, of Counter64 two host-order
// uint32_t words, high first; every other value is its bytes followed by a
// zero byte that value_len does not count.
struct snmp_dpi_set_packet {
  char* object_p;
  char* group_p;
  char* instance_p;  // or NULL
  unsigned char value_type;
  unsigned short value_len;
  void* value_p;  // NULL when value_len is 0
  snmp_dpi_set_packet* next_p;
};

struct snmp_dpi_resp_packet {
  signed char error_code;
  uint32_t error_index;
  snmp_dpi_set_packet* varBind_p;
};

struct snmp_dpi_trap_packet {
  int32_t generic;
  int32_t specific;
  char* enterprise_p;  // or NULL
  snmp_dpi_set_packet* varBind_p;
};

struct snmp_dpi_reg_packet {
  unsigned short timeout;
  int32_t priority;
  unsigned char view_selection;
  unsigned char bulk_selection;
  char* group_p;  // the subtree
  snmp_dpi_reg_packet* next_p;
};

struct snmp_dpi_ureg_packet {
  unsigned char reason_code;
  char* group_p;
  snmp_dpi_ureg_packet* next_p;
};

struct snmp_dpi_open_packet {
  char* oid_p;  // the subagent identifier
  char* description_p;
  unsigned short timeout;
  unsigned short max_varBinds;
  unsigned char character_set;
  unsigned short password_len;
  unsigned char* password_p;  // or NULL
};

struct snmp_dpi_close_packet {
  unsigned char reason_code;
};

// A packet record.
struct snmp_dpi_hdr {
  unsigned char proto_major;
  unsigned char proto_version;
  unsigned char proto_release;
  unsigned short packet_id;  // version 2 only
  unsigned char packet_type;
  unsigned short community_len;
  unsigned char* community_p;  // or NULL
  union {
    snmp_dpi_get_packet* get_p;  // GET and GETNEXT
    snmp_dpi_set_packet* set_p;  // SET, COMMIT, UNDO
    snmp_dpi_resp_packet* resp_p;
    snmp_dpi_trap_packet* trap_p;
    snmp_dpi_reg_packet* reg_p;
    snmp_dpi_ureg_packet* ureg_p;
    snmp_dpi_open_packet* open_p;
    snmp_dpi_close_packet* close_p;
    void* any_p;
  } data_u;
};

// The number of bytes of a built or received packet: 2 + its length field.
inline size_t DPI_PACKET_LEN(const unsigned char* packet) {
  return 2 + ((static_cast<size_t>(packet[0]) << 8) | packet[1]);
}

// Parses size received bytes (a packet whose length field passes them, or
// a text without its zero inside the packet, is refused).
snmp_dpi_hdr* pDPIpacket(const unsigned char* packet, size_t size);
// Releases a record and everything it owns (NULL is allowed).
void fDPIparse(snmp_dpi_hdr* hdr);
// Releases a varbind list or a GET/GETNEXT entry list.
void fDPIset_packet(snmp_dpi_set_packet* list);
void fDPIget_packet(snmp_dpi_get_packet* list);
// Writes a record into the static buffer: the packet bytes, or NULL.
unsigned char* cDPIpacket(snmp_dpi_hdr* hdr);
// cDPIpacket, then fDPIparse of the record.
unsigned char* cDPIpacketFree(snmp_dpi_hdr* hdr);
// The number of varbinds the last written packet carried.
int DPIvarBindsWritten(void);

unsigned char* mkDPIopen(const char* oid, const char* description, long timeout, long max_varBinds, int character_set,
                         long password_len, const unsigned char* password);
unsigned char* mkDPIregister(long timeout, long priority, const char* group, int bulk_selection, int view_selection);
unsigned char* mkDPIunregister(int reason_code, const char* group);
unsigned char* mkDPIclose(int reason_code);
unsigned char* mkDPIAreYouThere(void);
// A RESPONSE to a request record (its version, release and packet id
// copied). A response that would pass 4095 bytes goes out as tooBig with
// no varbinds. Refused (NULL): no request, an error code outside 0..255 or
// a negative index — the list then stays with the caller — or varbinds
// given for a request that carries varbinds when fewer than the error
// index were written.
unsigned char* mkDPIresponse(snmp_dpi_hdr* request, long error_code, long error_index, snmp_dpi_set_packet* varbinds);
unsigned char* mkDPItrap(long generic, long specific, snmp_dpi_set_packet* varbinds, const char* enterprise);

// Append one entry or varbind to a list (NULL starts one) and return the
// list's head. A refused entry (an identifier that is not dotted decimal,
// an unknown type, a length the type does not allow) releases the list
// built so far and returns NULL.
snmp_dpi_get_packet* mkDPIget_packet(snmp_dpi_get_packet* list, const char* group, const char* instance);
snmp_dpi_next_packet* mkDPInext_packet(snmp_dpi_next_packet* list, const char* group, const char* instance);
snmp_dpi_set_packet* mkDPIset_packet(snmp_dpi_set_packet* list, const char* group, const char* instance, int value_type,
                                     int value_len, const void* value);

// Whether a text is a group or subagent identifier the builders accept
// (dotted decimal, a final dot allowed, first arcs 0.n or 1.n with n below
// 40, or 2), or an instance identifier (dotted decimal).
bool DPIvalidGroupId(const char* text);
bool DPIvalidInstanceId(const char* text);

// Sets the DPI debug level (the connection layer hands it to the transport).
void DPIdebug(int level);
int DPIdebugLevel(void);
