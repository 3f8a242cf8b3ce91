// The provider's settings: each from the broker's environment when it has the
// name, else from the settings file, so that settings survive a restart by a
// service manager that gives the broker an environment of its own.
#ifndef KELVORA_CIM_SETTINGS_H
#define KELVORA_CIM_SETTINGS_H

#include <cstddef>

namespace kelvora
{

enum class Setting {
    ModifyVfNum,      // exactly "1": ModifyInstance changes VF counts
    ChangePrincipals, // comma-separated principals that may change VF counts
    RefreshSeconds,   // rediscover when the last discovery is that many seconds old
};

// The names, in the environment and in the file alike.
constexpr const char *kModifyVfNumEnv = "KELVORA_MODIFY_VFNUM";
constexpr const char *kChangePrincipalsEnv = "KELVORA_VF_CHANGE_PRINCIPALS";
constexpr const char *kRefreshSecondsEnv = "KELVORA_REFRESH_SECONDS";

// The file holds at most this many bytes; a larger one is ignored whole, so
// that no setting is ever taken from a cut line.
constexpr size_t kSettingsFileMax = 8192;

// A setting's value as one request reads it: the environment's text, or a
// copy of the file's taken from one complete reading of the file.
class SettingText
{
  public:
    SettingText() = default;
    SettingText(const SettingText &) = delete;
    SettingText &operator=(const SettingText &) = delete;

    // Null when neither the environment nor the file sets it.
    const char *get() const { return text_; }

  private:
    friend void read_setting(Setting setting, SettingText *value) noexcept;
    const char *text_ = nullptr;
    char copy_[kSettingsFileMax + 1];
};

// The environment is read on every call. The file is looked at (its owner,
// mode, identity, size and times, and those of its directories) at most once
// a second, by the first call that finds the last look older; it is read
// again only when any of these changed. Every other call meanwhile uses the
// file as last read, without waiting.
void read_setting(Setting setting, SettingText *value) noexcept;

} // namespace kelvora

#endif // KELVORA_CIM_SETTINGS_H
