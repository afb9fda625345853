#!/bin/sh
# Guest benchmark: USB round trips per second over a link beside bare libusb, then Updater -U
# of a 256 KiB image beside the bare round-trip bound, with udevd running as on a real system.
mkdir -p /run/udev
systemd-udevd --daemon 2>/dev/null
udevadm trigger --action=add && udevadm settle --timeout=10
usbvm_bench 2000
