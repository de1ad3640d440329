// Test fixture: the USB driver's kernel nodes in a fresh directory for the whole program, so
// tests can put emulated modules where the driver looks for them. Register it once with
// ::testing::AddGlobalTestEnvironment(new UsbNodeDirectory("name")).
#ifndef _UsbNodeDirectory_H_
#define _UsbNodeDirectory_H_

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ScratchDir.h"
#include "qcusb_driver.h"

class UsbNodeDirectory : public ::testing::Environment {
public:
    // The directory is a ScratchDir named after name.
    explicit UsbNodeDirectory(const std::string& name) : prefix(name) {}
    void SetUp() override
    {
        scratch.reset(new ScratchDir(prefix));
        ASSERT_FALSE(scratch->path.empty());
        path = scratch->path;
        qcusb_set_kernel_node_directory(path.c_str());
    }
    void TearDown() override
    {
        qcusb_set_kernel_node_directory(NULL);
        scratch.reset();
    }
    std::string path;

private:
    std::string prefix;
    std::unique_ptr<ScratchDir> scratch;
};

// Where the driver looks for the kernel node of the module with this serial.
inline std::string UsbNodePath(u32 serial)
{
    char path[4096];
    qcusb_kernel_node_path(serial, path, sizeof path);
    return path;
}

#endif
