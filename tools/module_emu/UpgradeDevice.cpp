/*
 * Emulates the device end of a firmware upgrade. handle() checks the UPGRADE command byte and
 * dispatches on the sub-command: prepare, data, sum and write have their own methods, while INIT,
 * LOAD and REBOOT are handled inline. withhold, behindLateReply and slowReplyMs then rework the
 * replies. PREPARE opens a block at an address, DATA fills pending_, SUM reports a sum over
 * pending_, and WRITE moves pending_ into firmware_; loader bytes go into loader_ as soon as DATA
 * brings them. mode_ and initialised_ decide whether a loader or firmware is being taken. Every
 * public entry locks mutex_; the private helpers rely on handle() holding it.
 */
#include "module_emu/UpgradeDevice.h"

#include <algorithm>

#include "module_emu/BigEndian.h"

namespace module_emu {

namespace {

// Image bytes one DATA packet can carry: 28 data bytes less the command and sub-command.
const size_t kDataMax = 26;

} // namespace

UpgradeDevice::UpgradeDevice(uint8_t address, uint32_t build, uint32_t version,
                             const UpgradeConfig& config)
    : address_(address), build_(build), version_(version), config_(config)
{
}

Packet UpgradeDevice::reply(std::vector<uint8_t> data) const
{
    Packet p;
    p.address = address_;
    p.data = std::move(data);
    return p;
}

// STATUS replies read 0x5F, 7, code, then extra; a successful PREPARE with blockSize 4096 gives
// {0x5F, 7, 0, 0x10, 0x00}.
void UpgradeDevice::status(UpgradeResult& r, uint8_t code, const std::vector<uint8_t>& extra) const
{
    std::vector<uint8_t> d = {kCmdUpgrade, kUpgradeStatus, code};
    d.insert(d.end(), extra.begin(), extra.end());
    r.replies.push_back(reply(std::move(d)));
}

// After INIT a loader goes in, whichever firmware runs; the loader itself takes firmware.
bool UpgradeDevice::takingLoader() const
{
    // In Loader mode this depends only on initialised_, which LOAD, REBOOT and linkDropped() clear
    // through resetSession(), so the loader then takes firmware.
    return mode_ == UpgradeMode::Running || initialised_;
}

void UpgradeDevice::resetSession()
{
    // Keeps mode_, the records and the block address; only the INIT and PREPARE state and the
    // unwritten bytes go.
    initialised_ = false;
    prepared_ = false;
    pending_.clear();
}

// Holds back or cuts the reply just made when a knob names this request.
void UpgradeDevice::withhold(uint8_t sub, int count, UpgradeResult& r)
{
    // With no reply (e.g. LOAD before INIT) nothing is cut or held, and the knobs stay armed for a
    // later request.
    if (r.replies.empty())
        return;
    // count is the per-sub-command number from handle(); setting the command to -1 spends the
    // knob. Only the first reply is cut, and only when it is longer than truncateTo.
    if (faults_.truncateCommand == sub && count == faults_.truncateAt) {
        faults_.truncateCommand = -1;
        if (r.replies[0].data.size() > faults_.truncateTo)
            r.replies[0].data.resize(faults_.truncateTo);
    }
    // LOAD's replies move to onReconnect_, which linkDropped() hands back; this runs before the
    // withhold check, so that knob is not spent on this LOAD.
    if (sub == kUpgradeLoad && faults_.loadReplyOnReconnect) {
        faults_.loadReplyOnReconnect = false;
        onReconnect_ = std::move(r.replies);
        r.replies.clear();
        return;
    }
    if (faults_.withholdCommand != sub || count != faults_.withholdAt)
        return;
    faults_.withholdCommand = -1;
    // A delay keeps the replies but marks them late; with withholdBusy the device counts as busy
    // until then, and behindLateReply queues later replies behind them.
    if (faults_.withholdDelayMs > 0) {
        for (Packet& p : r.replies)
            p.delayMs = faults_.withholdDelayMs;
        if (faults_.withholdBusy)
            busyUntil_ = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(faults_.withholdDelayMs);
    } else {
        // A zero delay drops the reply for good.
        r.replies.clear();
    }
}

// While a busy device's late reply is still to go, what it answers next goes after it.
void UpgradeDevice::behindLateReply(UpgradeResult& r)
{
    // Example: with 120 ms still to go, wait is 125; the 5 ms margin keeps later replies after the
    // late one. Replies that already carry a delay keep it.
    auto now = std::chrono::steady_clock::now();
    if (now >= busyUntil_)
        return;
    int wait =
        (int)std::chrono::duration_cast<std::chrono::milliseconds>(busyUntil_ - now).count() + 5;
    for (Packet& p : r.replies)
        if (p.delayMs == 0)
            p.delayMs = wait;
}

UpgradeResult UpgradeDevice::handle(const std::vector<uint8_t>& d)
{
    // Serialises requests with the getters and setters that other threads call.
    std::lock_guard<std::mutex> lock(mutex_);
    UpgradeResult r;
    // A request that is too short, has the wrong command, or arrives while rebooting gets no reply
    // and is not counted.
    if (d.size() < 2 || d[0] != kCmdUpgrade || mode_ == UpgradeMode::Rebooting)
        return r;
    uint8_t sub = d[1];
    // 1-based request number per sub-command since setFaults(), matched against withholdAt and
    // truncateAt; sub-commands 8 and up count as 0.
    int count = sub < 8 ? ++faultRequests_[sub] : 0;
    switch (sub) {
    case kUpgradeInit: {
        // INIT starts a fresh session and answers with config_.loadBase as 4 big-endian bytes.
        counts_.init++;
        resetSession();
        initialised_ = true;
        std::vector<uint8_t> out = {kCmdUpgrade, kUpgradeInit};
        putBE(out, config_.loadBase, 4);
        r.replies.push_back(reply(std::move(out)));
        break;
    }
    case kUpgradePrepare:
        counts_.prepare++;
        prepare(d, r);
        break;
    case kUpgradeData:
        counts_.data++;
        data(d, r);
        break;
    case kUpgradeSum:
        counts_.sum++;
        sum(r);
        break;
    case kUpgradeWrite:
        counts_.write++;
        write(d, r);
        break;
    case kUpgradeLoad:
        counts_.load++;
        // The running firmware starts the loader only after INIT; the loader answers again.
        if (mode_ == UpgradeMode::Running && !initialised_)
            break;
        // The loader (re)starts: it takes firmware blocks from now on.
        r.replies.push_back(reply({kCmdUpgrade, kUpgradeLoad}));
        // No firmware block has been written since this start, so finishReboot() keeps the old
        // build unless a WRITE succeeds afterwards.
        mode_ = UpgradeMode::Loader;
        wroteFirmware_ = false;
        resetSession();
        // The drop returns before withhold, so no reply knob sees this LOAD.
        if (faults_.dropOnLoad) {
            faults_.dropOnLoad = false;
            r.replies.clear();
            r.link = LinkAction::Drop;
            return r;
        }
        break;
    case kUpgradeReboot:
        counts_.reboot++;
        // Ignored REBOOT: no reply, no mode change, link kept.
        if (faults_.ignoreReboot)
            return r;
        // REBOOT skips the reply knobs; handle() now answers nothing until finishReboot().
        mode_ = UpgradeMode::Rebooting;
        resetSession();
        r.link = LinkAction::Reboot;
        return r;
    default:
        return r;
    }
    // Order matters: withhold may set delays and busyUntil_ first, behindLateReply then delays
    // only unmarked replies, and slowReplyMs raises every delay to at least its value.
    withhold(sub, count, r);
    behindLateReply(r);
    if (faults_.slowReplyMs > 0)
        for (Packet& p : r.replies)
            p.delayMs = std::max(p.delayMs, faults_.slowReplyMs);
    return r;
}

void UpgradeDevice::prepare(const std::vector<uint8_t>& d, UpgradeResult& r)
{
    // Any PREPARE, even a refused one, drops the block in progress.
    prepared_ = false;
    pending_.clear();
    // Needs the command, the sub-command, a flags byte and a 4-byte big-endian address.
    if (d.size() < 7) {
        status(r, kUpgradeMalformed, {0, 0});
        return;
    }
    if (config_.prepareStatus != 0) {
        status(r, config_.prepareStatus, {0, 0});
        return;
    }
    // The running firmware takes a loader only after INIT; the loader is ready from its start.
    if (mode_ == UpgradeMode::Running && !initialised_) {
        status(r, kUpgradeRefused, {0, 0});
        return;
    }
    // Bytes 3 to 6 give the load address: 00 01 00 00 is 0x10000.
    blockAddress_ = getBE(&d[3], 4);
    // A loader goes in one piece without WRITE: what the firmware says here has no use.
    blockSize_ = takingLoader() && config_.loaderBlockSize >= 0 ? uint16_t(config_.loaderBlockSize)
                                                                : config_.blockSize;
    prepared_ = true;
    // Flags are recorded per address for flags(), for loader and firmware alike; a later PREPARE
    // of the same address overwrites them.
    flags_[blockAddress_] = d[2];
    // A new block replaces whatever the address held (the region is erased first).
    if (takingLoader())
        loader_[blockAddress_].clear();
    else
        firmware_[blockAddress_].clear();
    std::vector<uint8_t> size;
    putBE(size, blockSize_, 2);
    // Success: status 0 and the block size as 2 big-endian bytes.
    status(r, 0, size);
}

void UpgradeDevice::data(const std::vector<uint8_t>& d, UpgradeResult& r)
{
    // Every DATA counts toward the fault knobs, including one that ends in a drop or a short
    // reply.
    int n = faultData_ + 1;
    faultData_ = n;
    // The link drops before the packet is read; resetSession loses the bytes taken since PREPARE.
    if (faults_.dropLinkAtData > 0 && n == faults_.dropLinkAtData) {
        faults_.dropLinkAtData = 0;
        resetSession();
        r.link = LinkAction::Drop;
        return;
    }
    // handle() guarantees at least two bytes; at most 26 image bytes count, and any excess is
    // ignored.
    size_t bytes = d.size() - 2;
    if (bytes > kDataMax)
        bytes = kDataMax;
    // Without an accepted PREPARE nothing is taken and the reply says 0. Firmware bytes beyond the
    // block size are refused whole: with blockSize 4096 and 4090 pending, a 26-byte packet is
    // answered 0.
    uint8_t taken = prepared_ ? uint8_t(bytes) : 0;
    // The loader's buffer holds one piece of the announced block size until it is written.
    if (!takingLoader() && pending_.size() + taken > blockSize_)
        taken = 0;
    // shortDataAt 3 with shortDataTimes 2 hits DATA 3 and 4; with -1 it hits DATA 3 and every
    // later one.
    bool shortReply = faults_.shortDataAt > 0 && n >= faults_.shortDataAt &&
                      (faults_.shortDataTimes < 0 || n < faults_.shortDataAt + faults_.shortDataTimes);
    // Only a packet that would be taken is answered short, so a refused packet still gets 0.
    if (shortReply && taken > 0) {
        // The device says it took one byte fewer and keeps none of them: the host sends the
        // whole packet again.
        counts_.dataResent++;
        r.replies.push_back(reply({kCmdUpgrade, kUpgradeData, uint8_t(taken - 1)}));
        return;
    }
    if (taken) {
        // Bytes wait in pending_ for SUM and WRITE; a loader's bytes are also recorded at once,
        // since a loader is never written.
        pending_.insert(pending_.end(), d.begin() + 2, d.begin() + 2 + taken);
        if (takingLoader()) {
            std::vector<uint8_t>& l = loader_[blockAddress_];
            l.insert(l.end(), d.begin() + 2, d.begin() + 2 + taken);
        }
    }
    // The third reply byte is the number of bytes taken.
    r.replies.push_back(reply({kCmdUpgrade, kUpgradeData, taken}));
}

void UpgradeDevice::sum(UpgradeResult& r)
{
    int n = ++faultSum_;
    bool wrong = faults_.wrongSumAlways || (faults_.wrongSumAt > 0 && n == faults_.wrongSumAt) ||
                 (faults_.wrongSumFrom > 0 && n >= faults_.wrongSumFrom);
    // wrongSumAt fires once; wrongSumFrom is never spent and matches every later SUM.
    if (wrong && !faults_.wrongSumAlways)
        faults_.wrongSumAt = 0;
    if (wrong && !pending_.empty()) {
        // A wrong sum means a byte came in damaged: the device holds (and would write) it so.
        if (takingLoader()) {
            // The loader record ends with pending_, so its first pending byte sits at size minus
            // pending size; that byte is damaged too.
            std::vector<uint8_t>& l = loader_[blockAddress_];
            if (l.size() >= pending_.size())
                l[l.size() - pending_.size()]++;
        }
        // The damage stays in pending_, so a later WRITE stores it and every later SUM includes
        // it.
        pending_[0]++;
    }
    // Plain 32-bit sum of the pending bytes: 01 02 03 gives 6, sent as 00 00 00 06.
    uint32_t s = 0;
    for (uint8_t b : pending_)
        s += b;
    // With nothing pending, a wrong sum is reported as 1 instead of 0.
    if (wrong && pending_.empty())
        s += 1;
    std::vector<uint8_t> extra;
    putBE(extra, s, 4);
    status(r, 0, extra);
}

void UpgradeDevice::write(const std::vector<uint8_t>& d, UpgradeResult& r)
{
    // Needs the command, the sub-command and a 2-byte big-endian count.
    if (d.size() < 4) {
        status(r, kUpgradeMalformed);
        return;
    }
    // A loader goes in without WRITE; its bytes were already recorded by data().
    if (takingLoader()) {
        status(r, kUpgradeNotLoader);
        return;
    }
    uint32_t n = getBE(&d[2], 2);
    // The count must match the bytes taken exactly: 4096 after 157 packets of 26 bytes and one of
    // 14. Any mismatch discards pending_, so the host must send the bytes again.
    if (!prepared_ || n == 0 || n != pending_.size()) {
        pending_.clear();
        status(r, kUpgradeBadCount);
        return;
    }
    std::vector<uint8_t>& f = firmware_[blockAddress_];
    // Appends, so several WRITEs after one PREPARE build up that address's record; prepared_ stays
    // set for the next bytes.
    f.insert(f.end(), pending_.begin(), pending_.end());
    pending_.clear();
    wroteFirmware_ = true;
    status(r, 0);
}

std::vector<Packet> UpgradeDevice::linkDropped()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the half-done session but keeps mode_.
    resetSession();
    std::vector<Packet> held;
    // The swap empties onReconnect_, so held replies go out only once.
    held.swap(onReconnect_);
    return held;
}

void UpgradeDevice::finishReboot()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only ends a reboot that handle() started; otherwise it does nothing.
    if (mode_ != UpgradeMode::Rebooting)
        return;
    if (wroteFirmware_) {
        // A zero in config_ keeps the old value.
        if (config_.newBuild)
            build_ = config_.newBuild;
        if (config_.newVersion)
            version_ = config_.newVersion;
    }
    wroteFirmware_ = false;
    mode_ = UpgradeMode::Running;
    resetSession();
}

void UpgradeDevice::setConfig(const UpgradeConfig& config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

void UpgradeDevice::setFaults(const UpgradeFaults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    // New knobs count from here: the busy window is cleared and every fault counter restarts at
    // zero.
    busyUntil_ = {};
    faultData_ = faultSum_ = 0;
    for (int& c : faultRequests_)
        c = 0;
}

UpgradeConfig UpgradeDevice::config() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return config_;
}

UpgradeMode UpgradeDevice::mode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

uint32_t UpgradeDevice::build() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return build_;
}

uint32_t UpgradeDevice::version() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

UpgradeCounts UpgradeDevice::counts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void UpgradeDevice::clearCounts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Resets only the exchange counts; the fault counters keep counting.
    counts_ = UpgradeCounts();
}

std::map<uint32_t, std::vector<uint8_t>> UpgradeDevice::firmware() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned by value, so the caller's copy does not change as requests go on.
    return firmware_;
}

std::map<uint32_t, std::vector<uint8_t>> UpgradeDevice::loader() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return loader_;
}

std::map<uint32_t, uint8_t> UpgradeDevice::flags() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
}

void UpgradeDevice::clearRecords()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Session state and mode stay; only the records go.
    firmware_.clear();
    loader_.clear();
    flags_.clear();
}

}  // namespace module_emu
