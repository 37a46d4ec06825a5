// A real file system of a chosen type for one test: its mkfs run on a sparse image file, the
// image attached to a free loop device and mounted. Unmounted when it goes; the loop device is
// attached to release itself once nothing holds it, so a failed mount or a test that ends
// early leaves none behind. Needs root, loop devices, the file system in the kernel and its
// mkfs: a test skips with why() otherwise.
#ifndef ZOQMAP_LOOP_FS_H
#define ZOQMAP_LOOP_FS_H

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

class LoopFs {
public:
    LoopFs(const std::string& image, const std::string& at, const std::string& type, off_t bytes)
        : m_at(at) {
        if (::geteuid() != 0) {
            m_why = "loop devices need root";
            return;
        }
        if (!kernelHas(type)) {
            m_why = "the kernel has no " + type;
            return;
        }
        const std::string mkfs = findTool("mkfs." + type);
        if (mkfs.empty()) {
            m_why = "mkfs." + type + " is not installed";
            return;
        }
        const int img = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (img < 0 || ::ftruncate(img, bytes) != 0) {
            m_why = "image " + image + ": " + std::strerror(errno);
            if (img >= 0) ::close(img);
            return;
        }
        // mke2fs forces with -F; the others with -f.
        if (!run({mkfs, "-q", type.rfind("ext", 0) == 0 ? "-F" : "-f", image})) {
            m_why = mkfs + " failed on a " + std::to_string(bytes >> 20) + " MiB image";
            ::close(img);
            return;
        }
        const std::string device = attach(img);
        ::close(img);
        if (device.empty()) return;
        ::mkdir(at.c_str(), 0755);
        m_mounted = ::mount(device.c_str(), at.c_str(), type.c_str(), 0, nullptr) == 0;
        if (!m_mounted) m_why = "mounting " + type + ": " + std::strerror(errno);
        ::close(m_device); // the mount holds the device now; without it, it detaches
        m_device = -1;
    }
    ~LoopFs() {
        if (!m_mounted) return;
        // A lazy unmount only when something still holds a file there.
        if (::umount2(m_at.c_str(), 0) != 0) ::umount2(m_at.c_str(), MNT_DETACH);
    }
    LoopFs(const LoopFs&) = delete;
    LoopFs& operator=(const LoopFs&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& why() const { return m_why; }

private:
    static bool kernelHas(const std::string& type) {
        std::ifstream in("/proc/filesystems");
        for (std::string line; std::getline(in, line);) {
            const std::size_t tab = line.rfind('\t');
            if (line.substr(tab == std::string::npos ? 0 : tab + 1) == type) return true;
        }
        // Not loaded yet is not absent: the mount loads its module.
        return ::access(("/lib/modules/" + release() + "/kernel/fs/" + type).c_str(), F_OK) == 0;
    }
    static std::string release() {
        std::ifstream in("/proc/sys/kernel/osrelease");
        std::string r;
        std::getline(in, r);
        return r;
    }
    static std::string findTool(const std::string& name) {
        std::string dirs = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
        dirs += ":/usr/sbin:/sbin";
        for (std::size_t at = 0; at <= dirs.size();) {
            std::size_t colon = dirs.find(':', at);
            if (colon == std::string::npos) colon = dirs.size();
            const std::string candidate = dirs.substr(at, colon - at) + "/" + name;
            if (colon > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
            at = colon + 1;
        }
        return "";
    }
    // Runs a tool quietly; true when it exits with 0.
    static bool run(std::initializer_list<std::string> argv) {
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        int status = 0;
        return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // The image on a free loop device, open in m_device; the device's path, or "" with why.
    std::string attach(int img) {
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            m_why = std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
            return "";
        }
        std::string device;
        // Another process may take the free device first: ask again.
        for (int attempt = 0; attempt < 20 && device.empty(); ++attempt) {
            const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (n < 0) {
                m_why = std::string("no free loop device: ") + std::strerror(errno);
                break;
            }
            const std::string name = "/dev/loop" + std::to_string(n);
            m_device = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
            if (m_device < 0) {
                m_why = name + ": " + std::strerror(errno);
                continue;
            }
            struct loop_config config = {};
            config.fd = static_cast<__u32>(img);
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(m_device, LOOP_CONFIGURE, &config) == 0) {
                device = name;
            } else {
                m_why = "attaching " + name + ": " + std::strerror(errno);
                ::close(m_device);
                m_device = -1;
            }
        }
        ::close(control);
        return device;
    }

    std::string m_at;
    int m_device = -1;
    bool m_mounted = false;
    std::string m_why;
};

#endif
