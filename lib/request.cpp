// Named operations on the drive controller, over the frames of the arduino module.
//
// Commands are fire-and-forget: the controller answers none of them. A query clears the line,
// sends, waits a fixed 50 ms and takes the one frame the controller answers with.
#include "botcore.h"
#include "botcore/lib/arduino_line.h"
#include "botcore/platform/platform.h"
#include "botcore/platform/robot_map.h"

namespace {

using botcore::robot::kReplyWaitUs;

command_data_t make_request(int code, int arg1, int arg2) {
    command_data_t request{};
    request.word[0] = static_cast<int16_t>(code);
    request.word[1] = static_cast<int16_t>(arg1);  // an int keeps its low 16 bits
    request.word[2] = static_cast<int16_t>(arg2);
    return request;
}

// Clear, send, wait, read. 0 with the reply in *reply, -1 when none came.
int query(int code, command_data_t *reply) {
    command_data_t record = make_request(code, 0, 0);
    arduino_clear();  // late replies to earlier queries, and anything sent unasked
    arduino_send(record);
    // No reply can come on a line that has gone: the query fails at once.
    if (botcore::arduino_line_lost()) return -1;
    platform_usleep(kReplyWaitUs);
    if (arduino_receive(&record) != 0) return -1;
    *reply = record;
    return 0;
}

}  // namespace

void request_set_runmode(run_state_t mode, int speed, int value) {
    int code = CMD_STOP;
    if (mode == RUN_STRAIGHT) code = CMD_STRAIGHT;
    if (mode == RUN_ROTATE) code = CMD_ROTATE;
    arduino_send(make_request(code, speed, value));
}

void request_set_vac(int on) {
    arduino_send(make_request(on == 1 ? CMD_VAC_ON : CMD_VAC_OFF, 0, 0));
}

void request_set_air(int on) {
    arduino_send(make_request(on == 1 ? CMD_AIR_ON : CMD_AIR_OFF, 0, 0));
}

int request_get_runmode(run_state_t *mode, int *word1, int *word2) {
    command_data_t reply;
    if (query(CMD_GET_RUNMODE, &reply) != 0) return -1;
    switch (reply.word[0]) {
        case CMD_STRAIGHT:
            *mode = RUN_STRAIGHT;
            break;
        case CMD_ROTATE:
            *mode = RUN_ROTATE;
            break;
        default:
            *mode = RUN_STOP;
            break;
    }
    *word1 = reply.word[1];
    *word2 = reply.word[2];
    return 0;
}

int request_get_dist(int *dist1, int *dist2) {
    command_data_t reply;
    if (query(CMD_GET_DIST, &reply) != 0) return -1;
    *dist1 = reply.word[0];
    *dist2 = reply.word[1];
    return 0;
}

int request_get_batt(double *volts) {
    command_data_t reply;
    if (query(CMD_GET_BATT, &reply) != 0) return -1;
    *volts = static_cast<double>(reply.word[0]) / botcore::robot::kBatteryStepsPerVolt;
    return 0;
}
