// Fuzz target: received DPI packets and SNMP port answers. Every input is
// parsed; a parsed packet is written again and released.
#include <stddef.h>
#include <stdint.h>

#include "snmpsdk/dpi/dpi_connect.h"
#include "snmpsdk/dpi/dpi_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (snmp_dpi_hdr* hdr = pDPIpacket(data, size)) {
    cDPIpacket(hdr);
    fDPIparse(hdr);
  }
  parseSNMPPortResponse(data, size, 1);
  return 0;
}
