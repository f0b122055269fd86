// On POSIX the user's language comes from the locale environment of the process.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "panel/ui/strings.h"

namespace {

// Sets or unsets an environment variable for one scope and puts the earlier state back at its end,
// so that the test can steer the language lookup. Nested guards on one name unwind in reverse
// order.
class Environment {
  public:
    Environment(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        // Kept apart from the text because a variable that is set but empty must not come back as
        // unset.
        hadValue_ = old != nullptr;
        if (hadValue_)
            old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~Environment() {
        if (hadValue_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    bool hadValue_ = false;
    std::string old_;
};

TEST(UserLanguage, FollowsTheLocaleEnvironment) {
    // An override would hide the environment from CurrentLanguage.
    ui::SetLanguageOverride(std::nullopt);
    Environment all("LC_ALL", nullptr);
    Environment messages("LC_MESSAGES", "ja_JP.UTF-8");
    Environment lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(ui::UserLanguage(), ui::Language::Japanese);
    EXPECT_EQ(ui::CurrentLanguage(), ui::Language::Japanese);
    {
        Environment overriding("LC_ALL", "pt_BR.UTF-8");
        EXPECT_EQ(ui::UserLanguage(), ui::Language::Portuguese);
    }
    {
        ui::ScopedLanguage pinned(ui::Language::Dutch);
        EXPECT_EQ(ui::CurrentLanguage(), ui::Language::Dutch);
    }
}

}  // namespace
