// The two translations side by side, for the tests that hold for both:
// what differs between them, and a fixture that runs one against its mocked
// service and tells what happened on the bus.
#pragma once

#include "bus_environment.h"
#include "translation.h"

#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

struct TranslationKind {
  const char *name;           // in the test's name
  const char *mock;           // template of its service
  const char *service;
  const char *path;           // the service's object
  const char *interface;      // of the state property and the change signal
  const char *signal;
  const char *declaration;
  const char *producer;       // the producer's name
  TranslationProducerCallback producer_callback;
  const char *file;           // log prefix: "ptz_translation:LINE [READER]  "
  const char *reader;
  const char *property;       // its state, as "INTERFACE.PROPERTY"
  const char *state_parameter;  // of the mock template
  const char *request;        // called once declared anew, or nullptr
  // GetState reads the state from the service before it answers.
  bool reads_for_get_state;
  Translation *(*create)();
  // The event values for a service state.
  std::string (*values)(int state);
  // The value the translation keeps for a service state, and where it keeps it.
  int (*kept_for)(int state);
  int (*kept)(const Translation *translation);
  // The change signal's arguments for STATE, as a tuple.
  GVariant *(*arguments)(int state);
  // Makes the service emit signals that are not for the translation: wrong
  // signatures, and what else the kind ignores.
  void (*emit_ignored)(harness::MockService &service);
};

// Test listings show the kind by its name.
inline void
PrintTo(const TranslationKind &kind, std::ostream *out)
{
  *out << kind.name;
}

extern const TranslationKind LIVE_STREAM_KIND;
extern const TranslationKind PTZ_KIND;

struct TranslationUnref {
  void operator()(Translation *translation) const { g_object_unref(translation); }
};
using TranslationPtr = std::unique_ptr<Translation, TranslationUnref>;

class TranslationTable : public ::testing::TestWithParam<TranslationKind> {
 protected:
  void SetUp() override;

  const TranslationKind &kind() const { return GetParam(); }
  // The translation, once the read it made at start-up has ended.
  TranslationPtr create() const;
  // The service, in state STATE, with further template parameters EXTRA
  // ("\"get\": \"held\"").
  std::unique_ptr<harness::MockService> start_service(int state, const std::string &extra = "") const;

  // The events signals and the mock's MethodCalled in arrival order:
  // "call Get", "Declared accessed=true", "Event channel=1 state=2",
  // "Undeclared".
  std::vector<std::string> story() const;
  std::vector<std::string> warnings() const { return logs.texts(G_LOG_LEVEL_WARNING); }
  // Makes SERVICE emit its change signal with STATE, from its own object.
  void emit(harness::MockService &service, int state) const;
  // Sets the service's state property to STATE, without a signal.
  void set_state(harness::MockService &service, int state) const;
  // The warning that a read reports: "FILE:LINE [READER]  ", TEXT in it.
  ::testing::Matcher<std::string> read_warning(const std::string &text) const;
  // GetState of the declaration: its values, or "error NAME".
  std::string get_state() const;

  harness::SignalRecorder recorder{test_bus().connection(),
                                   {EVENT_INTERFACE, "org.freedesktop.DBus.Mock"}};
  harness::LogCapture logs;
};

// Names the instantiations by kind.
std::string kind_name(const ::testing::TestParamInfo<TranslationKind> &info);
