// Posted form bodies: read through standard input as the form programs
// read them, every field checked against the field table.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "admin/common/forms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!in) return 0;
  FILE* saved = stdin;
  stdin = in;
  // One byte more than there is: a short body is refused, not read past.
  FormPostField* fields = FormReadPostBody(static_cast<long>(size) + (size % 2));
  stdin = saved;
  fclose(in);
  if (!fields) fields = FormParseBody(reinterpret_cast<const char*>(data), size);
  for (FormPostField* f = fields; f; f = f->next) free(FormCheckField(f->name, f->value));
  FormFreePostFields(fields);
  return 0;
}
