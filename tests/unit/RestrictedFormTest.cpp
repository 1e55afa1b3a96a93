/*
 * Tests the password check of the restricted form. NeedsAccessPassword decides whether a
 * configured password asks for a prompt at all, PasswordMatches compares typed text with the
 * password, and TPasswordGate follows the text as it is typed. The gate accepts once, on the
 * change that first makes the text equal the password. From then on Accepting stays true,
 * CanCancel stays false, and later changes have no effect.
 */
#include "runtime/RestrictedForm.h"

#include <gtest/gtest.h>

#include <string>

using namespace Quillmark::Runtime;

// Text made only of spaces and tabs counts as no password; any other character, even a lone one
// among blanks, requires a prompt.
TEST(RestrictedForm, PromptOnlyForAPasswordWithSomethingBesidesBlanks) {
    EXPECT_FALSE(NeedsAccessPassword(u""));
    EXPECT_FALSE(NeedsAccessPassword(u" "));
    EXPECT_FALSE(NeedsAccessPassword(u" \t  "));
    EXPECT_TRUE(NeedsAccessPassword(u"x"));
    EXPECT_TRUE(NeedsAccessPassword(u"  x "));
    EXPECT_TRUE(NeedsAccessPassword(u"\u00a0")); // not a blank the settings reader trims
}

TEST(RestrictedForm, PasswordMatchesOnlyTheWholeExactText) {
    struct TCase {
        std::u16string typed;
        std::u16string password;
        bool equal;
    };
    // Matching is exact per UTF-16 unit. Case, blanks on either side, and prefixes in both
    // directions all fail. Two empty strings match, the emoji pair differs only in its final unit,
    // and a lone NUL does not match an empty password, so lengths are compared too.
    const TCase cases[] = {
        {u"Secret", u"Secret", true},
        {u"secret", u"Secret", false},
        {u"Secret ", u"Secret", false},
        {u" Secret", u"Secret", false},
        {u"Secre", u"Secret", false},
        {u"SecretS", u"Secret", false}, // the extra unit equals the password's first
        {u"aaaa", u"aaa", false},
        {u"aaa", u"aaaa", false},
        {u"", u"Secret", false},
        {u"", u"", true},
        {u"x", u"", false},
        {u"p\u00e4ss \U0001F511", u"p\u00e4ss \U0001F511", true},
        {u"p\u00e4ss \U0001F512", u"p\u00e4ss \U0001F511", false},
        {std::u16string(1, u'\0'), u"", false},
    };
    for (const auto& c : cases) {
        // The failure message prints only the two lengths, never the text.
        EXPECT_EQ(PasswordMatches(c.typed, c.password), c.equal)
            << c.typed.size() << " units against " << c.password.size();
    }
}

TEST(RestrictedForm, GateAcceptsOnceWhenTheTextBecomesThePasswordAndThenHoldsTheOutcome) {
    TPasswordGate gate(u"Open Sesame");
    EXPECT_TRUE(gate.CanCancel());
    // Typing with a slip, deleting back, and typing on.
    for (const auto* text : {u"O", u"Op", u"Opw", u"Op", u"Open", u"Open ", u"open sesame",
                             u"Open Sesame ", u"Open Sesam"}) {
        EXPECT_FALSE(gate.TextChanged(text)) << std::u16string(text).size();
        EXPECT_FALSE(gate.Accepting());
        EXPECT_TRUE(gate.CanCancel());
    }
    EXPECT_TRUE(gate.TextChanged(u"Open Sesame"));
    EXPECT_TRUE(gate.Accepting());
    EXPECT_FALSE(gate.CanCancel());
    // Further changes during the wait neither restart it nor undo it.
    EXPECT_FALSE(gate.TextChanged(u"Open Sesamex"));
    EXPECT_FALSE(gate.TextChanged(u"Open Sesame"));
    EXPECT_TRUE(gate.Accepting());
    EXPECT_FALSE(gate.CanCancel());
}

TEST(RestrictedForm, PastedPasswordIsAcceptedAtOnce) {
    // The whole password arriving in one change, with no typing before it, is accepted on that
    // first call.
    TPasswordGate gate(u"x Y z");
    EXPECT_TRUE(gate.TextChanged(u"x Y z"));
}
