/*
 * Sends SCSI commands to device nodes through the SG_IO ioctl of Linux, behind three replaceable
 * functions that devices() hands out as one shared object.
 */
#include "client/device_io.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace agent {

namespace {

int open_node(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int send_command(int fd, device_command& command) {
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.cmdp = const_cast<unsigned char*>(command.cdb);
    header.cmd_len = static_cast<unsigned char>(command.cdb_length);
    header.dxfer_direction =
        command.direction == transfer::from_device ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
    header.dxferp = command.data;
    header.dxfer_len = static_cast<unsigned>(command.data_length);
    header.sbp = command.sense;
    header.mx_sb_len = sizeof command.sense;
    header.timeout = command.timeout_ms;
    // Zero only means that the kernel took the command; whether the device carried it out shows in
    // the statuses copied below. On an errno return those fields keep their earlier values.
    if (::ioctl(fd, SG_IO, &header) != 0) return errno;
    command.status = header.status;
    command.host_status = header.host_status;
    command.driver_status = header.driver_status;
    command.sense_length = header.sb_len_wr;
    return 0;
}

void close_node(int fd) {
    if (fd >= 0) ::close(fd);
}

device_io system_devices() { return device_io{open_node, send_command, close_node}; }

}  // namespace

device_io& devices() {
    static device_io io = system_devices();
    return io;
}

// Assigns into the same object, so references obtained from devices() stay valid.
void reset_device_io() { devices() = system_devices(); }

}  // namespace agent
