// The generated marshallers: the values reach the handler in order, and a
// wrong number of values is refused with the precondition message.
#include "bus_harness.h"
#include "quaylink-marshal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

// Both handlers write into this one shape, widened to 64 bits, so that a single set of
// expectations serves either signature.
struct Received {
  int calls = 0;
  gpointer instance = nullptr;
  gint64 first = 0;
  guint64 second = 0;
  gpointer data = nullptr;
};

void
on_int_int(gpointer instance, int first, int second, gpointer data)
{
  // The right-hand side reads the old count before the assignment replaces the whole struct, so a
  // handler that ran twice would leave calls at 2.
  auto *received = static_cast<Received *>(data);
  *received = {received->calls + 1, instance, first, (guint64) second, data};
}

void
on_boolean_uint64(gpointer instance, gboolean first, guint64 second, gpointer data)
{
  auto *received = static_cast<Received *>(data);
  *received = {received->calls + 1, instance, first, second, data};
}

// Invokes a closure with N values: the instance, then the two arguments,
// then a surplus int.
void
invoke(GClosureMarshal marshal, GCallback handler, GType first_type, GType second_type,
       guint n, Received *received, gpointer instance)
{
  GClosure *closure = g_cclosure_new(handler, received, nullptr);
  g_closure_set_marshal(closure, marshal);
  GValue values[4] = {G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT, G_VALUE_INIT};
  // All four values are initialised whatever n is: with n = 4 the marshaller is handed a valid
  // surplus value, and the loop at the end may unset each one.
  g_value_init(&values[0], G_TYPE_POINTER);
  g_value_set_pointer(&values[0], instance);
  g_value_init(&values[1], first_type);
  g_value_init(&values[2], second_type);
  g_value_init(&values[3], G_TYPE_INT);
  if (first_type == G_TYPE_BOOLEAN) {
    g_value_set_boolean(&values[1], TRUE);
    // The largest 64-bit value shows truncation: passed through 32 bits it would no longer equal
    // G_MAXUINT64.
    g_value_set_uint64(&values[2], G_MAXUINT64);
  } else {
    g_value_set_int(&values[1], 2);
    g_value_set_int(&values[2], -7);
  }
  // A new closure starts with a floating reference. Taking one and sinking the floating one leaves
  // exactly one owned here, which the unref after the call drops, freeing the closure.
  g_closure_ref(closure);
  g_closure_sink(closure);
  g_closure_invoke(closure, nullptr, n, values, nullptr);
  g_closure_unref(closure);
  for (auto &value : values)
    g_value_unset(&value);
}

struct MarshalCase {
  const char *name;
  GClosureMarshal marshal;
  GCallback handler;
  GType first_type;
  GType second_type;
  gint64 first;
  guint64 second;
};

// The expected second value is compared as guint64, so -7 is cast here just as on_int_int casts
// it: both sides become 18446744073709551609.
const MarshalCase CASES[] = {
    {"quaylink_marshal_VOID__INT_INT", quaylink_marshal_VOID__INT_INT, G_CALLBACK(on_int_int),
     G_TYPE_INT, G_TYPE_INT, 2, (guint64) -7},
    {"quaylink_marshal_VOID__BOOLEAN_UINT64", quaylink_marshal_VOID__BOOLEAN_UINT64,
     G_CALLBACK(on_boolean_uint64), G_TYPE_BOOLEAN, G_TYPE_UINT64, TRUE, G_MAXUINT64},
};

}  // namespace

TEST(Marshal, ThreeValuesReachTheHandlerInOrder)
{
  for (const auto &c : CASES) {
    SCOPED_TRACE(c.name);
    Received received;
    // Only the address matters: it stands for the emitting object and must come back as the
    // handler's first argument.
    int instance = 0;
    invoke(c.marshal, c.handler, c.first_type, c.second_type, 3, &received, &instance);
    EXPECT_EQ(received.calls, 1);
    EXPECT_EQ(received.instance, &instance);
    EXPECT_EQ(received.first, c.first);
    EXPECT_EQ(received.second, c.second);
    EXPECT_EQ(received.data, &received);
  }
}

TEST(Marshal, TwoOrFourValuesReportThePreconditionAndCallNothing)
{
  for (const auto &c : CASES)
    for (guint n : {2u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(n));
      // Declared inside the loop, so each combination starts with an empty capture and the count
      // of one message covers that call alone.
      harness::LogCapture logs;
      Received received;
      int instance = 0;
      invoke(c.marshal, c.handler, c.first_type, c.second_type, n, &received, &instance);
      EXPECT_EQ(received.calls, 0);
      ASSERT_EQ(logs.messages.size(), 1u);
      EXPECT_EQ(logs.messages[0].domain, "");
      EXPECT_EQ(logs.messages[0].level, G_LOG_LEVEL_CRITICAL);
      EXPECT_EQ(logs.messages[0].text,
                std::string(c.name) + ": assertion 'n_param_values == 3' failed");
    }
}
