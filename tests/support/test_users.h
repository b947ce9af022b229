// Other users for tests that run as root: a child drops to a user with BecomeUser, and a test
// makes a service account of its own (useradd -r: home /nonexistent, no login session, so no
// /run/user/<uid>) with ServiceAccount, removed again at its end. Linux only.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane::test {

// Drops every group and becomes uid:gid; false when any step is refused.
inline bool BecomeUser(uid_t uid, gid_t gid) {
    return setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
}

// The same for a child's argument "uid:gid" (ServiceAccount::ids()).
inline bool BecomeUser(const std::string& ids) {
    unsigned uid = 0;
    unsigned gid = 0;
    return std::sscanf(ids.c_str(), "%u:%u", &uid, &gid) == 2 &&
           BecomeUser(static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

// The name carries the process id, so parallel runs never share or remove each other's account.
// At its end it also removes what the account's named-object places under /dev/shm and /tmp
// were left with (an empty "devices" folder of exclusivity records, the place itself).
class ServiceAccount {
  public:
    explicit ServiceAccount(const std::string& prefix)
        : name_(prefix + "-" + std::to_string(getpid())) {
        if (geteuid() != 0)
            return;
        const std::string command =
            "useradd --system --no-create-home --home-dir /nonexistent "
            "--shell /usr/sbin/nologin " +
            name_ + " >/dev/null 2>&1";
        for (int attempt = 0; attempt < 5 && getpwnam(name_.c_str()) == nullptr; ++attempt) {
            if (std::system(command.c_str()) != 0)
                usleep(100000);  // another useradd holds the password file's lock
        }
        if (const struct passwd* entry = getpwnam(name_.c_str())) {
            uid_ = entry->pw_uid;
            gid_ = entry->pw_gid;
            valid_ = true;
        }
    }
    ~ServiceAccount() {
        if (!valid_)
            return;
        for (const char* base : {"/dev/shm", "/tmp"}) {
            const std::string place = std::string(base) + "/orvane-" + std::to_string(uid_);
            rmdir((place + "/devices").c_str());
            rmdir(place.c_str());
        }
        (void)std::system(("userdel " + name_ + " >/dev/null 2>&1").c_str());
    }
    ServiceAccount(const ServiceAccount&) = delete;
    ServiceAccount& operator=(const ServiceAccount&) = delete;

    bool valid() const { return valid_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    std::string ids() const { return std::to_string(uid_) + ":" + std::to_string(gid_); }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool valid_ = false;
};

}  // namespace orvane::test
