// MERVA_SIM_CONFIG set for the life of an object, then as it was (empty counts as unset).
#pragma once

#include <cstdlib>
#include <string>

namespace simtest {

class ScopedConfigVariable {
  public:
    explicit ScopedConfigVariable(const std::string& value) {
        if (const char* old = std::getenv(kName)) {
            had_ = true;
            old_ = old;
        }
        Put(value);
    }
    ~ScopedConfigVariable() { Put(had_ ? old_ : ""); }
    ScopedConfigVariable(const ScopedConfigVariable&) = delete;
    ScopedConfigVariable& operator=(const ScopedConfigVariable&) = delete;

  private:
    static void Put(const std::string& value) {
#if defined(_WIN32)
        _putenv_s(kName, value.c_str());
#else
        setenv(kName, value.c_str(), 1);
#endif
    }
    static constexpr const char* kName = "MERVA_SIM_CONFIG";
    bool had_ = false;
    std::string old_;
};

}  // namespace simtest
