#!/bin/bash
# The guest tests of scripts/test-kernel: the bench programs, botcheck and the library on the
# kernel's own drivers, in a guest booted for them (tests/kernel/init runs this as root in a
# chroot into the shared root; nothing else runs there).
#
#   switches    gpio-sim, a chip labelled pinctrl-bcm2835 with 54 lines like the Pi's; a line's
#               level is driven from outside through the sim's pull, as a switch to ground does
#   rangers     i2c-stub at 0x70 and 0x71: plain register memory, preset before each program
#   ESP32       i2c-stub at 0x08: a byte written becomes the stub's register pointer, which a
#               read-byte transfer then reads back
#   controller  /dev/ttyUSB0: qemu's FTDI adapter (ftdi_sio) whose other end is the controller
#               emulator on the machine (its log is in the scratch folder); /dev/ttyACM0: cdc_acm
#               on a configfs ACM gadget over dummy_hcd, whose other end, /dev/ttyGS0, an
#               emulator in the guest serves
#   camera      vivid's capture device, /dev/video0
#
# Each test runs as root, as the robot's user ("robot", in gpio, i2c, dialout and video) or as a
# user without those groups ("nogroups"), with the device files as Pi OS's udev rules leave them
# (root:GROUP, 0660). Every test has a time bound, checks exact output and exit status, and is
# reported as CTest reports; the last line is "N passed, N failed".
#
#   guest_tests.sh              every test (BOTCORE_GUEST_FILTER, a regular expression, picks)
#   guest_tests.sh --one NAME   one test, as the loop below runs it
set -u
src=$BOTCORE_SRC
bin=$BOTCORE_BUILD/bin
probe=$BOTCORE_BUILD/tests/kernel_probe
scratch=/mnt/scratch
kernel=$(uname -r)
modules=/mnt/initramfs/lib/modules/$kernel
busybox=/mnt/initramfs/bin/busybox
work=/tmp/kernel-tests
sim=/sys/kernel/config/gpio-sim
gadget=/sys/kernel/config/usb_gadget/arduino
libgpiod=$(gpioinfo --version 2>/dev/null | sed -n 's/.*v\([0-9]\).*/\1/p' | head -n 1)

# ---- checks ---------------------------------------------------------------------------------
# A failure shows the last program's standard error too.
fail() {
  echo "FAILED: $*"
  [[ -s $work/err ]] && { echo "--- standard error"; cat "$work/err"; }
  exit 1
}
# expect WHAT EXPECTED ACTUAL
expect() {
  [[ $2 == "$3" ]] && return 0
  echo "FAILED: $1"
  echo "--- expected"
  printf '%s\n' "$2"
  echo "--- got"
  printf '%s\n' "$3"
  [[ -s $work/err ]] && { echo "--- standard error"; cat "$work/err"; }
  exit 1
}
# expect_file WHAT NAME ACTUAL: ACTUAL is tests/kernel/expected/NAME.txt; a different one is left
# in the scratch folder's got/ to compare.
expect_file() {
  local expected=$src/tests/kernel/expected/$2.txt
  [[ -f $expected && $(cat "$expected") == "$3" ]] && return 0
  mkdir -p "$scratch/got"
  printf '%s\n' "$3" >"$scratch/got/$2.txt"
  echo "FAILED: $1: not as in tests/kernel/expected/$2.txt"
  diff "$expected" "$scratch/got/$2.txt" | head -n 40
  exit 1
}
# Waits up to SECONDS for a command to succeed.
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# as USER COMMAND...: root, robot or nogroups, with a home of its own in /tmp. It ends in the
# command (exec): called in a subshell, a background job or a pipeline, so that no shell waits
# between the test and the program (it would report the program's signal on its own).
as() {
  local who=$1
  shift
  case $who in
    root) exec env HOME=/root "$@" ;;
    *)
      mkdir -p "/tmp/$who"
      chown "$who:$who" "/tmp/$who"
      exec setpriv --reuid="$who" --regid="$who" --init-groups env HOME="/tmp/$who" USER="$who" "$@"
      ;;
  esac
}
# run USER SECONDS COMMAND...: the command's standard output in $out, standard error in $err
# and exit status in $status.
run() {
  local who=$1 seconds=$2
  shift 2
  (as "$who" timeout -s KILL "$seconds" "$@") >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# run_and_pull WHO LINE PULL COMMAND...: runs COMMAND as WHO, its output in $work/out and
# $work/err, and once it holds LINE open takes the line away from under it with PULL; sets
# status to how COMMAND ended.
run_and_pull() {
  local who=$1 line=$2 pull=$3
  shift 3
  as "$who" timeout -s KILL 30 "$@" >"$work/out" 2>"$work/err" &
  local program=$!
  wait_for 20 line_locked "$line" || fail "$line was not opened by: $*"
  "$pull"
  wait "$program"
  status=$?
}

# ---- the devices ----------------------------------------------------------------------------
# What Pi OS's udev rules do with a new device file.
udev_mode() {
  local group=$1 path
  shift
  for path in "$@"; do
    chgrp "$group" "$path" && chmod 0660 "$path"
  done
}

# sim_chip NAME LABEL LINES [LINE:HOLDER...]: a live gpio-sim chip, lines LINE held by hogs
# named HOLDER as a kernel driver holds them; sets $chip (gpiochipN) and $chip_dev (its platform
# device).
sim_chip() {
  local name=$1 label=$2 lines=$3 hog line
  shift 3
  mkdir "$sim/$name" "$sim/$name/bank0" || fail "gpio-sim chip $name cannot be made"
  echo "$lines" >"$sim/$name/bank0/num_lines"
  echo "$label" >"$sim/$name/bank0/label"
  for hog in "$@"; do
    line=${hog%%:*}
    mkdir "$sim/$name/bank0/line$line" "$sim/$name/bank0/line$line/hog"
    echo "${hog#*:}" >"$sim/$name/bank0/line$line/hog/name"
    echo output-high >"$sim/$name/bank0/line$line/hog/direction"
  done
  made_chip=$name
  echo 1 >"$sim/$name/live" || fail "gpio-sim chip $name does not go live"
  chip=$(cat "$sim/$name/bank0/chip_name")
  chip_dev=$(cat "$sim/$name/dev_name")
  wait_for 5 test -c "/dev/$chip" || fail "no /dev/$chip"
  udev_mode gpio "/dev/$chip"
}
sim_chip_remove() {
  local name=$1 dir
  [[ -d $sim/$name ]] || return 0
  echo 0 >"$sim/$name/live"
  for dir in "$sim/$name"/bank0/line*/hog "$sim/$name"/bank0/line* "$sim/$name/bank0" "$sim/$name"; do
    [[ -d $dir ]] && rmdir "$dir"
  done
}
# gpioinfo of the chip of sim_chip, in either libgpiod's syntax.
gpio_info() {
  if [[ $libgpiod == 1 ]]; then gpioinfo "$chip"; else gpioinfo -c "$chip"; fi
}
# The last levels switchwatch printed are these.
last_levels_are() {
  [[ $(grep '^F=' "$work/out" | tail -n 1) == "$1" ]]
}
# pull LINE up|down on the chip of sim_chip: a switch open (the pull-up) or closed to ground.
pull() {
  echo "pull-$2" >"/sys/devices/platform/$chip_dev/$chip/sim_gpio$1/pull"
}

# i2c-stub at the addresses given (hexadecimal, comma-separated); sets $bus (/dev/i2c-N).
i2c_stub() {
  $busybox rmmod i2c_stub 2>/dev/null
  $busybox insmod "$modules/kernel/drivers/i2c/i2c-stub.ko" chip_addr="$1" || fail "i2c-stub does not load"
  local adapter
  for adapter in /sys/class/i2c-dev/i2c-*; do
    [[ $(cat "$adapter/name") == "SMBus stub driver" ]] && bus=/dev/${adapter##*/}
  done
  wait_for 5 test -c "$bus" || fail "no device file for the stub's bus"
  udev_mode i2c "$bus"
}
# ranger ADDRESS RAW: a ranger's identification (6) and its last range, high byte in register 2
# and low byte in register 3.
ranger() {
  $busybox i2cset -y "${bus#/dev/i2c-}" "$1" 0 6 &&
    $busybox i2cset -y "${bus#/dev/i2c-}" "$1" 2 $(($2 >> 8)) &&
    $busybox i2cset -y "${bus#/dev/i2c-}" "$1" 3 $(($2 & 0xFF)) || fail "cannot preset the ranger at $1"
}

# The USB device behind /dev/ttyUSB0, as sysfs names it (1-1).
ftdi_usb_device() {
  local interface
  interface=$(readlink -f /sys/bus/usb-serial/devices/ttyUSB0/..)
  basename "$(dirname "$interface")"
}
usb_serial_up() {
  wait_for 10 test -c /dev/ttyUSB0 || fail "no /dev/ttyUSB0"
  udev_mode dialout /dev/ttyUSB0
}

# The device file PATH is locked (the programs' POSIX lock on their serial line): the program
# has it open.
line_locked() {
  local inode
  inode=$(stat -c %i "$1" 2>/dev/null) && grep -q ":$inode " /proc/locks
}
# The FTDI adapter unplugged and plugged in again, as sysfs de-authorises a USB device.
usb_unplug() {
  usb_device=$(ftdi_usb_device)
  echo 0 >"/sys/bus/usb/devices/$usb_device/authorized" || fail "cannot unplug $usb_device"
  wait_for 10 test ! -e /dev/ttyUSB0 || fail "/dev/ttyUSB0 stays after the unplug"
}
usb_replug() {
  [[ -n ${usb_device:-} ]] || return 0
  echo 1 >"/sys/bus/usb/devices/$usb_device/authorized"
  usb_device=
  wait_for 10 test -c /dev/ttyUSB0
}

# The frames the emulator on the machine has received since the mark (a line count of its log),
# as hex, one a line.
usb_mark() { usb_from=$(wc -l <"$scratch/emulator-usb.log"); }
usb_commands() {
  tail -n +$((usb_from + 1)) "$scratch/emulator-usb.log" |
    sed -n 's/^{"bytes":"\([0-9A-F ]*\)","event":"command".*/\1/p'
}

# The board as a USB gadget: an ACM function on dummy_hcd's UDC, whose host side cdc_acm takes
# as /dev/ttyACM0, and the emulator on the gadget's side, /dev/ttyGS0.
acm_gadget() {
  [[ -d /sys/class/udc/dummy_udc.0 ]] ||
    $busybox insmod "$modules/kernel/drivers/usb/gadget/udc/dummy_hcd.ko" || fail "dummy_hcd does not load"
  if [[ ! -d $gadget ]]; then
    mkdir "$gadget" "$gadget/strings/0x409" "$gadget/configs/c.1" "$gadget/functions/acm.usb0" ||
      fail "the ACM gadget cannot be made"
    echo 0x2341 >"$gadget/idVendor"  # an Arduino Uno's ids
    echo 0x0043 >"$gadget/idProduct"
    echo "Arduino (www.arduino.cc)" >"$gadget/strings/0x409/manufacturer"
    ln -s "$gadget/functions/acm.usb0" "$gadget/configs/c.1/"
  fi
  made_gadget=1
  echo dummy_udc.0 >"$gadget/UDC" || fail "the gadget does not bind"
  wait_for 10 test -c /dev/ttyACM0 || fail "no /dev/ttyACM0"
  udev_mode dialout /dev/ttyACM0
  "$bin/controller_emulator" --line /dev/ttyGS0 >"$work/emulator-acm.log" 2>&1 &
  acm_emulator=$!
  wait_for 5 grep -q ttyGS0 "$work/emulator-acm.log" || fail "the emulator does not serve /dev/ttyGS0"
}
acm_gadget_unbind() {
  [[ -n ${acm_emulator:-} ]] && kill "$acm_emulator" 2>/dev/null
  [[ -e $gadget/UDC ]] && echo "" >"$gadget/UDC" 2>/dev/null
  wait_for 5 test ! -e /dev/ttyACM0
}
acm_commands() {
  sed -n 's/^{"bytes":"\([0-9A-F ]*\)","event":"command".*/\1/p' "$work/emulator-acm.log"
}

# The process running the program named (its first).
pid_of() {
  local proc comm
  for proc in /proc/[0-9]*; do
    read -r comm <"$proc/comm" 2>/dev/null && [[ $comm == "$1" ]] && { echo "${proc#/proc/}"; return 0; }
  done
  return 1
}

# vivid's colour bars, without the counters and the time it writes over them, so that every
# frame is the same.
vivid_up() {
  wait_for 5 test -c /dev/video0 || fail "no /dev/video0"
  udev_mode video /dev/video0
  "$probe" still /dev/video0 || fail "vivid's text cannot be turned off"
}

# ---- the tests --------------------------------------------------------------------------------
# The switches on a chip like the Pi's: the lines' pull-ups as the kernel sees them, levels
# driven through the sim's pulls, the lines given back at the end.
test_switchwatch() {
  local who=$1
  sim_chip pi pinctrl-bcm2835 54
  as "$who" timeout -s KILL 60 "$bin/switchwatch" >"$work/out" 2>"$work/err" &
  local watcher=$!
  wait_for 20 grep -q '^switch_f' "$work/out" || fail "switchwatch printed no levels: $(cat "$work/out" "$work/err")"
  local info
  info=$(gpio_info)
  for line in 4 7 8; do
    if [[ $libgpiod == 1 ]]; then
      grep -qE "line[[:space:]]+$line:[[:space:]]+unnamed[[:space:]]+\"botcore\"[[:space:]]+input[[:space:]]+active-high[[:space:]]+\[used pull-up\]" <<<"$info" ||
        fail "gpioinfo does not show line $line held by botcore with its pull-up: $(grep -E "line[[:space:]]+$line:" <<<"$info")"
    else
      grep -qE "line[[:space:]]+$line:[[:space:]]+unnamed[[:space:]]+input .*bias=pull-up consumer=\"?botcore\"?$" <<<"$info" ||
        fail "gpioinfo does not show line $line held by botcore with its pull-up: $(grep -E "line[[:space:]]+$line:" <<<"$info")"
    fi
  done
  local step
  for step in "7 down:F=1  L=0   R=1 " "7 up:F=1  L=1   R=1 " "4 down:F=0  L=1   R=1 " "8 down:F=0  L=1   R=0 "; do
    pull ${step%%:*}
    wait_for 10 last_levels_are "${step#*:}" || fail "after pull ${step%%:*}, switchwatch does not print ${step#*:}"
  done
  # It runs until it is killed. (TERM: a program started in the background by a script ignores
  # SIGINT.)
  kill -TERM "$(pid_of switchwatch)"
  wait "$watcher"
  expect "switchwatch's status when killed" 143 $?
  # The levels it printed, each pair once, in order.
  local seen
  seen=$(head -n 1 "$work/out"
    tail -n +2 "$work/out" | paste -d '|' - - | uniq)
  expect "switchwatch's output" "GPIO opened
F=1  L=1   R=1 |switch_f = 1, switch_l = 1, switch_r = 1
F=1  L=0   R=1 |switch_f = 1, switch_l = 0, switch_r = 1
F=1  L=1   R=1 |switch_f = 1, switch_l = 1, switch_r = 1
F=0  L=1   R=1 |switch_f = 0, switch_l = 1, switch_r = 1
F=0  L=1   R=0 |switch_f = 0, switch_l = 1, switch_r = 0" "$seen"
  expect "switchwatch's standard error" "" "$(cat "$work/err")"
  # Given back: nobody holds the lines any more.
  gpio_info | grep -E "line[[:space:]]+(4|7|8):" | grep -q botcore && fail "the lines are still held after the end"
  sim_chip_remove pi
}

# Lines that others hold: SPI's chip select (a kernel hog) and another program.
test_held_lines() {
  local who=$1
  sim_chip pi pinctrl-bcm2835 54 "8:spi0 CS0" "7:spi0 CS1"
  run "$who" 20 "$bin/switchwatch"
  expect "switchwatch's status" 255 "$status"
  expect "switchwatch's output" "failed to open GPIO" "$out"
  expect "switchwatch's message" 'GPIO: BCM 7 (switch L) is held by "spi0 CS1", BCM 8 (switch R) is held by "spi0 CS0": disable SPI (dtparam=spi=off) or move the switch to a free pin' "$err"
  sim_chip_remove pi
  sim_chip pi pinctrl-bcm2835 54
  if [[ $libgpiod == 1 ]]; then
    gpioset --mode=signal "$chip" 4=1 &
  else
    gpioset --chip "$chip" 4=1 &
  fi
  local holder=$!
  wait_for 10 bash -c "$(declare -f gpio_info); chip=$chip libgpiod=$libgpiod; gpio_info | grep -E 'line[[:space:]]+4:' | grep -q gpioset" || fail "gpioset does not hold line 4"
  run "$who" 20 "$bin/switchwatch"
  kill "$holder"
  wait "$holder" 2>/dev/null
  expect "switchwatch's status" 255 "$status"
  expect "switchwatch's output" "failed to open GPIO" "$out"
  expect "switchwatch's message" 'GPIO: BCM 4 (switch F) is held by "gpioset": free the line or move the switch to a free pin' "$err"
  sim_chip_remove pi
}

# The rangers' readings from their registers: the window of valid raw values and the 10 cm
# added; then a ranger missing, and a bus device that is not an I2C bus.
test_rangers() {
  local who=$1 raw_left raw_right expected
  i2c_stub 0x08,0x70,0x71
  while read -r raw_left raw_right expected; do
    ranger 0x70 "$raw_left"
    ranger 0x71 "$raw_right"
    run "$who" 20 env BOTCORE_I2C_DEVICE="$bus" "$probe" uss
    expect "rangers with raw $raw_left and $raw_right: status" 0 "$status"
    expect "rangers with raw $raw_left and $raw_right" "USS_L opened
USS_R opened
$expected" "$out"
  done <<'EOF'
300 16 left 310, right 26
600 601 left 610, right -1
15 0 left -1, right -1
EOF
  i2c_stub 0x70
  ranger 0x70 100
  run "$who" 20 env BOTCORE_I2C_DEVICE="$bus" "$probe" uss
  expect "the right ranger missing" "USS_L opened
failed to open USS_R
left 110, right -1" "$out"
  run "$who" 20 env BOTCORE_I2C_DEVICE=/dev/ttyUSB0 "$probe" uss
  expect "a serial line as the bus" "failed to open USS_L
failed to open USS_R
left -1, right -1" "$out"
}

# The ESP32's byte: what nudger and settler send reaches the device at 8, and only its low byte.
test_esp32() {
  local who=$1 reg
  i2c_stub 0x08,0x70,0x71
  # Each register holds a mark of its own number, so the pointer a write left is read back.
  for reg in 1 2 3; do $busybox i2cset -y "${bus#/dev/i2c-}" 0x08 "$reg" $((0xA0 + reg)); done
  run "$who" 20 env BOTCORE_I2C_DEVICE="$bus" "$bin/nudger"
  expect "nudger's status" 0 "$status"
  expect "nudger's output" "Sent value: 1
Sent value: 2" "$out"
  expect "the byte the ESP32 got last" 0xa2 "$($busybox i2cget -y "${bus#/dev/i2c-}" 0x08)"
  run "$who" 20 env BOTCORE_I2C_DEVICE="$bus" "$probe" wir 259
  expect "wir with 259" "Sent value: 259
wir 0" "$out"
  expect "the low byte of 259" 0xa3 "$($busybox i2cget -y "${bus#/dev/i2c-}" 0x08)"
  i2c_stub 0x70,0x71
  run "$who" 20 env BOTCORE_I2C_DEVICE="$bus" "$probe" wir 2
  expect "wir without the ESP32" "Failed to write data
wir 1" "$out"
  run "$who" 20 env BOTCORE_I2C_DEVICE=/dev/null "$probe" wir 2
  expect "wir on a bus that is not one" "I2C initialization failed
wir 1" "$out"
}

# The air over the FTDI adapter: both frames reach the emulator on the machine, in order. The
# run is recorded, for the machine to replay (recording changes nothing the program does).
test_puffer_usb() {
  local who=$1
  usb_serial_up
  usb_mark
  mkdir -p "$scratch/records"
  chmod 777 "$scratch/records"
  run "$who" 30 env BOTCORE_SERIAL_DEVICE=/dev/ttyUSB0 BOTCORE_RECORD="$scratch/records/puffer.record" "$bin/puffer"
  cp "$work/out" "$scratch/records/puffer.out"
  expect "puffer's status" 0 "$status"
  expect "puffer's output" "Arduino opened
air on
air off" "$out"
  expect "puffer's standard error" "" "$err"
  sleep 0.5
  expect "the frames that reached the controller" "80 01 00 00 00 00 00
80 01 20 00 00 00 00" "$(usb_commands)"
}

# One program at a time on the line: a second is refused with the holder named, and leaves the
# line's settings as they were.
test_serial_lock() {
  local who=$1
  usb_serial_up
  as "$who" timeout -s KILL 60 env BOTCORE_SERIAL_DEVICE=/dev/ttyUSB0 "$probe" hold >"$work/first" 2>&1 &
  wait_for 20 grep -q '^holding' "$work/first" || fail "the probe did not open the line: $(cat "$work/first")"
  local before holder
  before=$(stty -g -F /dev/ttyUSB0)
  holder=$(pid_of kernel_probe)
  run "$who" 30 env BOTCORE_SERIAL_DEVICE=/dev/ttyUSB0 "$bin/puffer"
  expect "the second program's status" 0 "$status"
  expect "the second program's output" "failed to open Arduino
air on
air off" "$out"
  expect "the second program's message" "botcore: /dev/ttyUSB0 is in use by process $holder" "$err"
  expect "the line's settings after the refused open" "$before" "$(stty -g -F /dev/ttyUSB0)"
}

# The board's own kind of line, /dev/ttyACM0 (the default device), through cdc_acm.
test_slurper_acm() {
  local who=$1
  acm_gadget
  run "$who" 30 "$bin/slurper"
  acm_gadget_unbind
  expect "slurper's status" 0 "$status"
  expect "slurper's output" "Arduino opened
vac on
vac off" "$out"
  expect "slurper's standard error" "" "$err"
  expect "the frames that reached the controller" "80 01 40 00 00 00 00
80 01 60 00 00 00 00" "$(acm_commands)"
}

# The whole run on the kernel's devices: the controller on ttyACM0, the rangers at the asked
# distance and square to the wall, and vivid's test picture, which carries no digits.
test_alignread() {
  local who=$1
  i2c_stub 0x08,0x70,0x71
  ranger 0x70 40
  ranger 0x71 40
  acm_gadget
  vivid_up
  mkdir -p "$work/run/img"
  chown -R "$who" "$work/run"
  (cd "$work/run" && echo 50 | as "$who" timeout -s KILL 60 env BOTCORE_I2C_DEVICE="$bus" BOTCORE_HEADLESS=1 \
    "$bin/alignread" >"$work/out" 2>"$work/err")
  status=$?
  acm_gadget_unbind
  expect "alignread's status" 0 "$status"
  expect_file "alignread's output" alignread.vivid.50 "$(cat "$work/out")"
  [[ -s $work/run/img/img_input.jpg ]] || fail "no img/img_input.jpg from the camera"
}

# The camera through V4L2, by index and by path; liveview without a display.
test_camera() {
  local who=$1 camera
  vivid_up
  mkdir -p "$work/run/img"
  chown -R "$who" "$work/run"
  for camera in v4l2 /dev/video0; do
    rm -f "$work/run/img/img_input.jpg"
    (cd "$work/run" && echo 30 | as "$who" timeout -s KILL 60 env BOTCORE_CAMERA=$camera BOTCORE_HEADLESS=1 \
      "$bin/digitread" >"$work/out" 2>"$work/err")
    status=$?
    expect "digitread with BOTCORE_CAMERA=$camera: status" 0 "$status"
    expect_file "digitread with BOTCORE_CAMERA=$camera" digitread.vivid.30 "$(cat "$work/out")"
    [[ -s $work/run/img/img_input.jpg ]] || fail "no picture from BOTCORE_CAMERA=$camera"
  done
  (cd "$work/run" && echo 0 | as "$who" timeout -s INT 4 env -u DISPLAY "$bin/liveview" >"$work/out" 2>"$work/err")
  expect "liveview's output" "device number? [ 0 to 3 ]" "$(cat "$work/out")"
}

# botcheck on the whole robot.
test_botcheck() {
  local who=$1
  sim_chip pi pinctrl-bcm2835 54
  i2c_stub 0x08,0x70,0x71
  ranger 0x70 120
  ranger 0x71 130
  acm_gadget
  vivid_up
  mkdir -p "$work/run/img"
  chown -R "$who" "$work/run"
  (cd "$work/run" && as "$who" timeout -s KILL 60 env BOTCORE_I2C_DEVICE="$bus" BOTCORE_HEADLESS=1 \
    "$bin/botcheck" --only serial,i2c,switches,camera,windows,workdir >"$work/out" 2>"$work/err")
  status=$?
  acm_gadget_unbind
  sim_chip_remove pi
  local report
  report=$(sed 's/mean brightness [0-9]*/mean brightness N/' "$work/out")
  # (Without access, OpenCV's V4L2 capture says on standard error that it cannot open the
  # camera, in its own words.)
  [[ $who != nogroups && -s $work/err ]] && fail "botcheck wrote to standard error"
  if [[ $who == nogroups ]]; then
    expect "botcheck without the device groups" "FAIL serial   access: /dev/ttyACM0: no read and write access for this user (group dialout); likely: this user is not in the group dialout; do: sudo usermod -aG dialout \$USER, then log in again
skip serial   not opened: no access
FAIL i2c      bus: $bus: no read and write access for this user (group i2c); likely: this user is not in the group i2c; do: sudo usermod -aG i2c \$USER, then log in again
skip i2c      rangers and ESP32 not tried: no bus
FAIL switches chip: the GPIO set-up failed; likely: this user may not open /dev/$chip; do: sudo usermod -aG gpio \$USER, then log in again
skip switches lines and levels not read: no chip
FAIL camera   camera 0 does not open; likely: the device is busy, or this user may not open it; do: end other camera programs; sudo usermod -aG video \$USER
ok   windows  headless (no DISPLAY or WAYLAND_DISPLAY): no window is shown and key waits return at once
ok   workdir  img/ exists and is writable" "$report"
    expect "botcheck's status without the device groups" 1 "$status"
  else
    expect "botcheck" "ok   serial   access: /dev/ttyACM0, readable and writable
ok   serial   ModemManager does not run
ok   serial   answer: battery 8.45 V
ok   i2c      bus: $bus, readable and writable
ok   i2c      left ranger at 112: 130 cm
ok   i2c      right ranger at 113: 140 cm
ok   i2c      ESP32 at 8: acknowledges
ok   switches chip: set up
ok   switches lines: 4, 7 and 8 are free
ok   switches levels: F=1 L=1 R=1 (1 is open, 0 closed)
warn camera   camera 0: 320x180 frame, not the 320x240 asked, mean brightness N; likely: the camera has no 320x240 mode and gives its nearest; do: the number reading's digit sizes are for 320x240 frames: use a camera that has that mode
ok   windows  headless (no DISPLAY or WAYLAND_DISPLAY): no window is shown and key waits return at once
ok   workdir  img/ exists and is writable" "$report"
    expect "botcheck's status" 0 "$status"
  fi
}

# The switches recorded, for the machine to replay: one closed while the program runs. (It is
# closed once the program holds its line: the line's request sets its pull.)
test_record_switches() {
  local who=$1
  mkdir -p "$scratch/records"
  chmod 777 "$scratch/records"
  sim_chip pi pinctrl-bcm2835 54
  as "$who" timeout -s KILL 30 env BOTCORE_RECORD="$scratch/records/switchwatch.record" "$bin/switchwatch" \
    >"$scratch/records/switchwatch.out" 2>"$work/err" &
  local watcher=$!
  wait_for 20 grep -q '^switch_f' "$scratch/records/switchwatch.out" || fail "switchwatch printed no levels"
  pull 7 down
  wait_for 10 grep -q '^F=1  L=0   R=1 $' "$scratch/records/switchwatch.out" || fail "switchwatch did not see L closed while recording"
  kill -TERM "$(pid_of switchwatch)"
  wait "$watcher"
  expect "switchwatch's status when killed while recording" 143 $?
}

# The adapter unplugged while puffer runs: the output and status are as ever, and the loss is
# said once on standard error.
test_usb_gone() {
  local who=$1
  usb_serial_up
  run_and_pull "$who" /dev/ttyUSB0 usb_unplug env BOTCORE_SERIAL_DEVICE=/dev/ttyUSB0 "$bin/puffer"
  usb_replug
  expect "puffer's status after the unplug" 0 "$status"
  expect "puffer's output after the unplug" "Arduino opened
air on
air off" "$(cat "$work/out")"
  expect "puffer's message" "Arduino line lost: /dev/ttyUSB0: Input/output error" "$(cat "$work/err")"
}

# The adapter unplugged while botcheck waits for the board: it says the line went away.
test_botcheck_usb_gone() {
  local who=$1
  usb_serial_up
  run_and_pull "$who" /dev/ttyUSB0 usb_unplug \
    env BOTCORE_SERIAL_DEVICE=/dev/ttyUSB0 "$bin/botcheck" --only serial
  usb_replug
  expect "botcheck after the unplug" "ok   serial   access: /dev/ttyUSB0, readable and writable
ok   serial   ModemManager does not run
FAIL serial   answer: /dev/ttyUSB0 went away while waiting for the battery reply (Input/output error); likely: the board was unplugged, or its USB connection dropped; do: plug the board in again and check the cable; \`dmesg | tail\` says why" "$(cat "$work/out")"
  expect "botcheck's status after the unplug" 1 "$status"
}

# The board's ACM line gone (the gadget unbound) while slurper runs.
test_acm_gone() {
  local who=$1
  acm_gadget
  run_and_pull "$who" /dev/ttyACM0 acm_gadget_unbind "$bin/slurper"
  expect "slurper's status after the unbind" 0 "$status"
  expect "slurper's output after the unbind" "Arduino opened
vac on
vac off" "$(cat "$work/out")"
  expect "slurper's message" "Arduino line lost: /dev/ttyACM0: Input/output error" "$(cat "$work/err")"
}

# A chip labelled as the Pi's but with 8 lines: BCM 8 is no line of it, which is no SPI matter,
# and botcheck does not call it set up.
test_small_chip() {
  local who=$1
  sim_chip pi pinctrl-bcm2835 8
  run "$who" 20 "$bin/switchwatch"
  expect "switchwatch's status on an 8-line chip" 255 "$status"
  expect "switchwatch's output on an 8-line chip" "failed to open GPIO" "$out"
  expect "switchwatch's message on an 8-line chip" "GPIO: BCM 8 (switch R) is not a line of the GPIO chip: this is not the chip of the Pi's pins; name it in BOTCORE_GPIO_CHIP (gpiodetect lists the chips)" "$err"
  run "$who" 20 env BOTCORE_HEADLESS=1 "$bin/botcheck" --only switches
  expect "botcheck on an 8-line chip" "FAIL switches chip: the GPIO chip found has no line 8; likely: it is not the chip of the Pi's header pins (BOTCORE_GPIO_CHIP names another); do: name the Pi's chip in BOTCORE_GPIO_CHIP (\`gpiodetect\` lists them)
skip switches lines and levels not read: not the Pi's chip" "$out"
  expect "botcheck's status on an 8-line chip" 1 "$status"
}

# Several chips, none open to this user: the remedy names the Pi's chip, whichever number it has.
test_chips_named() {
  local who=$1 pi_chip order
  for order in pi-first pi-second; do
    [[ $order == pi-second ]] && sim_chip other gpio-other 8 && other_chip=$chip
    sim_chip pi pinctrl-bcm2835 54
    pi_chip=$chip
    [[ $order == pi-first ]] && sim_chip other gpio-other 8
    run "$who" 20 env BOTCORE_HEADLESS=1 "$bin/botcheck" --only switches
    expect "botcheck with the Pi's chip $order" "FAIL switches chip: the GPIO set-up failed; likely: this user may not open /dev/$pi_chip; do: sudo usermod -aG gpio \$USER, then log in again
skip switches lines and levels not read: no chip" "$out"
    sim_chip_remove other
    sim_chip_remove pi
  done
}

# The tests by name, and the lanes they run in: a lane's tests one after the other, the lanes of
# a stage side by side (their devices are apart; the programs mostly sleep), the stages in turn.
declare -A tests=(
  [switches.switchwatch.root]="test_switchwatch root"
  [switches.switchwatch.robot]="test_switchwatch robot"
  [switches.held.robot]="test_held_lines robot"
  [switches.record.robot]="test_record_switches robot"
  [switches.small_chip.robot]="test_small_chip robot"
  [serial.usb.gone.robot]="test_usb_gone robot"
  [serial.usb.botcheck_gone.robot]="test_botcheck_usb_gone robot"
  [serial.acm.gone.robot]="test_acm_gone robot"
  [botcheck.chips.nogroups]="test_chips_named nogroups"
  [rangers.robot]="test_rangers robot"
  [esp32.robot]="test_esp32 robot"
  [serial.usb.puffer.robot]="test_puffer_usb robot"
  [serial.usb.lock.robot]="test_serial_lock robot"
  [serial.acm.slurper.robot]="test_slurper_acm robot"
  [camera.robot]="test_camera robot"
  [alignread.acm.robot]="test_alignread robot"
  [botcheck.root]="test_botcheck root"
  [botcheck.robot]="test_botcheck robot"
  [botcheck.nogroups]="test_botcheck nogroups"
)
stages=(
  "switches.switchwatch.root switches.switchwatch.robot switches.held.robot switches.record.robot
   switches.small_chip.robot
  |rangers.robot esp32.robot camera.robot
  |serial.usb.puffer.robot serial.usb.lock.robot serial.usb.gone.robot serial.usb.botcheck_gone.robot
  |serial.acm.slurper.robot serial.acm.gone.robot"
  "alignread.acm.robot botcheck.root botcheck.robot botcheck.nogroups botcheck.chips.nogroups"
)

if [[ ${1:-} == --one ]]; then
  [[ -n ${tests[$2]:-} ]] || { echo "no test $2"; exit 2; }
  work=/tmp/kernel-tests/$2
  rm -rf "$work"
  mkdir -p "$work"
  chmod 755 "$work"
  made_chip=
  made_gadget=
  # Whatever a test started or made ends with it.
  trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null
    [[ -n $made_gadget ]] && acm_gadget_unbind; [[ -n $made_chip ]] && sim_chip_remove "$made_chip"
    [[ -n $made_chip ]] && sim_chip_remove other; usb_replug' EXIT
  ${tests[$2]}
  exit 0
fi

logs=/tmp/kernel-logs
mkdir -p "$logs"
order=()
echo "Guest tests on kernel $kernel, libgpiod $(gpioinfo --version | head -n 1 | sed 's/.*(libgpiod) //')"
for stage in "${stages[@]}"; do
  IFS='|' read -r -d '' -a lanes <<<"$stage" || true
  for lane in "${lanes[@]}"; do
    (
      for name in $lane; do
        [[ -z ${BOTCORE_GUEST_FILTER:-} || $name =~ $BOTCORE_GUEST_FILTER ]] || continue
        started=$EPOCHREALTIME
        # 120 s: the longest test runs programs of about 10 s each, several times, under TCG.
        timeout -s KILL 120 bash "$0" --one "$name" >"$logs/$name.log" 2>&1
        echo "$? $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { print b - a }')" >"$logs/$name.result"
      done
    ) &
    for name in $lane; do
      [[ -z ${BOTCORE_GUEST_FILTER:-} || $name =~ $BOTCORE_GUEST_FILTER ]] && order+=("$name")
    done
  done
  wait
done

total=${#order[@]}
passed=0
failed=0
failures=()
for ((i = 0; i < total; i++)); do
  name=${order[i]}
  read -r result seconds <"$logs/$name.result" || { result=1 seconds=0; }
  if [[ $result -eq 0 ]]; then
    passed=$((passed + 1))
    verdict="  Passed"
  else
    failed=$((failed + 1))
    failures+=("$name")
    [[ $result -eq 137 ]] && verdict="***Timeout" || verdict="***Failed"
  fi
  printf '%3d/%d Test #%d: %s %s %s %6.2f sec\n' $((i + 1)) "$total" $((i + 1)) "$name" \
    "$(printf '%*s' $((44 - ${#name})) '' | tr ' ' .)" "$verdict" "$seconds"
  [[ $result -eq 0 ]] || sed 's/^/    /' "$logs/$name.log"
done
echo
if [[ $failed -gt 0 ]]; then
  echo "The following tests FAILED:"
  printf '\t%s\n' "${failures[@]}"
fi
echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
