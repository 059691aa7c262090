// Prints whether a producer could be made: "producer" or "null".
#include <cstdio>
#include <event_producer.h>

int
main()
{
  g_autoptr(EventProducer) producer = event_producer_new("probe");
  puts(producer != nullptr ? "producer" : "null");
  return 0;
}
