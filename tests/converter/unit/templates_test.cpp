// Every recipient kind and every action template through its dispatcher.
#include "../template_cases.h"
#include "actions.h"
#include "conversion_helpers.h"
#include "recipients.h"

// Runs each template case through the converter its kind selects, recipient or action
// configuration, and requires success, an empty `out` and exactly the version-one text in
// `written`.
TEST(TemplateConversion, EveryKindWritesItsVersionOneFile)
{
  for (const TemplateCase &c : TEMPLATE_CASES) {
    Converted result = convert_text(
        c.kind == CaseKind::recipient ? convert_recipient : convert_action_configuration, c.v0,
        MAIL_SETTINGS);
    EXPECT_TRUE(result.ok) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.written, c.v1) << c.name;
  }
}
