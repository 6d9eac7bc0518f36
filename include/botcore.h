// botcore: the robot's control modules.
//
// Plain functions grouped by module prefix. Modules that hold a hardware handle keep it in a
// variable private to the module; nothing is closed automatically. Result conventions:
//   - calls that open hardware, and queries, return 0 on success and -1 on failure, and write
//     their out-parameters only on success;
//   - calls that only send or store return nothing;
//   - the exceptions are said beside each function.
// Distances are centimetres, angles degrees, the battery voltage volts.
#ifndef BOTCORE_H
#define BOTCORE_H

#include <cstddef>
#include <cstdint>

namespace cv {
class Mat;
}

// ---------------------------------------------------------------------------------------------
// Shared records

// Three signed 16-bit words. In a request word[0] is the command code and word[1], word[2] its
// arguments; in a reply they are the three values the controller sends. An int stored into a
// word keeps its low 16 bits.
struct command_data_t {
    int16_t word[3];
};

// The three words big-endian: data[0] high byte of word[0], data[1] its low byte, and so on.
struct middle_data_t {
    uint8_t data[6];
};

// One 7-byte frame in line order. Only byte 0 has bit 7 set (the start mark); bit 0 of byte 6
// is always 0.
struct serial_data_t {
    uint8_t data[7];
};

// The controller's run mode.
enum run_state_t { RUN_STOP = 0, RUN_STRAIGHT = 1, RUN_ROTATE = 2 };

// Command and query codes carried in word[0] of a request.
enum command_code_t {
    CMD_STOP = 1,
    CMD_STRAIGHT = 2,  // word[1] speed, word[2] distance in cm, positive towards the wall ahead
    CMD_ROTATE = 3,  // word[1] speed, word[2] angle in degrees, positive makes left - right smaller
    CMD_AIR_ON = 4,
    CMD_AIR_OFF = 5,
    CMD_VAC_ON = 6,
    CMD_VAC_OFF = 7,
    CMD_GET_RUNMODE = 10,  // reply word[0]: 2 straight run, 3 rotation, anything else stopped
    CMD_GET_DIST = 11,     // reply word[0], word[1]: two distance values
    CMD_GET_BATT = 12,     // reply word[0]: battery voltage in hundredths of a volt
};

// ---------------------------------------------------------------------------------------------
// arduino: the serial line to the drive controller

int arduino_open();  // 0 when the line is open, -1 when opening failed
// The device arduino_open opens: BOTCORE_SERIAL_DEVICE, else the board's /dev/ttyACM0.
const char *arduino_device();
void arduino_close();  // closes the line; later calls find no line
void arduino_clear();  // drops every byte waiting, and any frame begun but not finished
int arduino_read(serial_data_t *frame);  // 0 with a whole frame, -1 when none is waiting yet
void arduino_write(serial_data_t frame);
middle_data_t arduino_encode2(command_data_t words);
serial_data_t arduino_encode1(middle_data_t payload);
middle_data_t arduino_decode1(serial_data_t frame);
command_data_t arduino_decode2(middle_data_t payload);
void arduino_send(command_data_t words);
int arduino_receive(command_data_t *words);  // 0 with a reply, -1 (record untouched) when none

// ---------------------------------------------------------------------------------------------
// request: named operations on the drive controller

// Starts a straight run (RUN_STRAIGHT: speed, distance), a rotation (RUN_ROTATE: speed, angle) or
// a stop (any other mode: the two arguments are passed through). Returns once the frame is written.
void request_set_runmode(run_state_t mode, int speed, int value);
void request_set_vac(int on);  // 1 switches the vacuum on, any other value off
void request_set_air(int on);  // 1 switches the air on, any other value off
// Run mode from the reply's word[0]; *word1 and *word2 receive the reply's word[1] and word[2],
// sign-extended. 0, or -1 (nothing written) when no reply came within 50 ms.
int request_get_runmode(run_state_t *mode, int *word1, int *word2);
int request_get_dist(int *dist1, int *dist2);  // 0, or -1 (nothing written)
int request_get_batt(double *volts);           // 0, or -1 (nothing written)

// ---------------------------------------------------------------------------------------------
// uss: the two ultrasonic range finders, left at I2C address 112 and right at 113

int uss_open_l();  // 0 when the left sensor answered the probe, -1 otherwise
int uss_open_r();  // 0 when the right sensor answered the probe, -1 otherwise
int uss_get_l();   // left distance, 26 to 610 cm, or -1 for no valid reading
int uss_get_r();   // right distance, 26 to 610 cm, or -1 for no valid reading
// Selector 0: the larger of the two readings, any other: the smaller; 10000 when either has none.
int get_dist_uss(int selector);

// ---------------------------------------------------------------------------------------------
// direction: wall alignment

// Brings the robot to `target` cm from the wall ahead and squares it to the wall (target <= 0:
// squares it only). 0 when square, -1 after 16 cycles without success.
int direction_correct(int target);

// ---------------------------------------------------------------------------------------------
// snapshot: one camera frame to a file

// 0 when the camera opened (the frame, if any, is written to `path`), -1 when it did not.
int snapshot(const char *path, int camera_index, int width, int height);

// ---------------------------------------------------------------------------------------------
// number_detect, number_search: reading the number on a sign

void number_set_device(int camera_index);
// Count of digits read (0 or more), or -1 on failure.
int number_detect(int distance);
void number_get(int *number);  // leftmost digit of the last detection, or -1 when none
// A digit 0 to 9, or -1 when the picture matches no digit.
int number_search(cv::Mat image);

// ---------------------------------------------------------------------------------------------
// position: dead-reckoned pose on the 400 cm by 400 cm field

void position_set_coord(double x, double y, double dir);
void position_get_coord(double *x, double *y, double *dir);
void position_straight(double distance);
void position_rotate(double angle);
void position_correct(double distance_to_wall);
char position_get_area();  // 'A' to 'D', or '?' when a coordinate is not a number

// ---------------------------------------------------------------------------------------------
// io: the three switches F, L and R

int io_open();  // 0 when the pins are ready, -1 when the GPIO set-up failed
void io_get_sw(int *f, int *l, int *r);

// ---------------------------------------------------------------------------------------------
// beacon: one-byte signals to the ESP32 at I2C address 8

int wir(int value);  // 0 when the byte was written, 1 when the set-up or the write failed

// ---------------------------------------------------------------------------------------------
// server: report upload to the base station

// -1 when the report cannot be written or a setting is refused; otherwise the wait status of
// the upload, as system() gives it (0 when scp succeeded).
int server_info_number(int number);
// The station the report goes to, "ACCOUNT@HOST" from BOTCORE_BASE_ACCOUNT and BOTCORE_BASE_HOST
// (defaults robot and basestation), written into `destination` (cut to `size` bytes): 0, or -1
// when a setting is refused, with why in `destination`.
int server_destination(char *destination, size_t size);

#endif  // BOTCORE_H
