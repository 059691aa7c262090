"""python-dbusmock template: the PTZ coordinator's channel 1, driver state 3."""

import dbus

BUS_NAME = "com.trelvo.PTZ.Coordinator"
MAIN_OBJ = "/com/trelvo/PTZ/Coordinator/1"
MAIN_IFACE = "com.trelvo.PTZ.Coordinator"
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {"DriverState": dbus.Int32(3)})
    mock.AddMethods(MAIN_IFACE, [("Park", "i", "", "")])
