#pragma once
// Sets an environment variable for one scope and puts the old value back.
// On Windows the C runtime's copy is changed together with the system's, so
// getenv, _wgetenv and GetTempPathW all see the new value.

#include <cstdlib>
#include <optional>
#include <string>

namespace qvk::testing {

// The variables that name the temporary folder and the home folder.
#ifdef _WIN32
inline constexpr const char* TEMP_VARIABLE = "TMP";
inline constexpr const char* HOME_VARIABLE = "USERPROFILE";
#else
inline constexpr const char* TEMP_VARIABLE = "TMPDIR";
inline constexpr const char* HOME_VARIABLE = "HOME";
#endif

inline void set_env(const char* name, const char* value) {
#ifdef _WIN32
    // An empty value removes the variable there.
    ::_putenv_s(name, value ? value : "");
#else
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
#endif
}

class ScopedEnv {
public:
    // A null `value` removes the variable.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set_env(name, value);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() { set_env(name_, old_ ? old_->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace qvk::testing
