// The words of the engine's statistics block: 23 unsigned 32-bit counters,
// in the order the performance-counter publisher copies them into shared
// memory. One row per word: its number, its name in code (HT_STAT_<id>),
// the name a counter reader shows it under, and, for the three words the
// engine does not write, the word whose value a reader repeats there (-1
// for the others): so that requests, bytes sent and bytes received can be
// shown both as a rate and as a raw count.
//
// Types only: the engine's statistics, the counter reader library and the
// qelperf program read this one table.
#pragma once

#define HT_STAT_WORD_TABLE(X)                           \
  X(0, BYTES_SENT, "bytes_sent", -1)                    \
  X(1, REQUESTS, "requests", -1)                        \
  X(2, REQUESTS_RAW, "requests_raw", 1)                 \
  X(3, BYTES_SENT_RAW, "bytes_sent_raw", 0)             \
  X(4, 200, "replies_200", -1)                          \
  X(5, 302, "replies_302", -1)                          \
  X(6, 401, "replies_401", -1)                          \
  X(7, 403, "replies_403", -1)                          \
  X(8, 404, "replies_404", -1)                          \
  X(9, 407, "replies_407", -1)                          \
  X(10, 500, "replies_500", -1)                         \
  X(11, 2XX, "replies_2xx", -1)                         \
  X(12, 3XX, "replies_3xx", -1)                         \
  X(13, 4XX, "replies_4xx", -1)                         \
  X(14, 5XX, "replies_5xx", -1)                         \
  X(15, CGI, "cgi_scripts", -1)                         \
  X(16, GET, "get_requests", -1)                        \
  X(17, HEAD, "head_requests", -1)                      \
  X(18, POST, "post_requests", -1)                      \
  X(19, BYTES_RECEIVED, "bytes_received", -1)           \
  X(20, BYTES_RECEIVED_RATE, "bytes_received_rate", 19) \
  X(21, SERVICE, "service_steps", -1)                   \
  X(22, CACHE_HITS, "cache_hits", -1)

// Words of the statistics block.
enum HTStatWord {
#define HT_STAT_WORD_ENUM(word, id, name, repeats) HT_STAT_##id = word,
  HT_STAT_WORD_TABLE(HT_STAT_WORD_ENUM)
#undef HT_STAT_WORD_ENUM
      HT_STAT_WORDS = 23,
};

struct HTStatWordInfo {
  int word;
  const char* name;
  int repeats;  // the word a reader repeats here, -1 none
};

// The table as data, in word order.
inline constexpr HTStatWordInfo kHTStatWords[] = {
#define HT_STAT_WORD_INFO(word, id, name, repeats) {word, name, repeats},
    HT_STAT_WORD_TABLE(HT_STAT_WORD_INFO)
#undef HT_STAT_WORD_INFO
};
static_assert(sizeof kHTStatWords / sizeof kHTStatWords[0] == HT_STAT_WORDS, "one row per word");
