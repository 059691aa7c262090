"""python-dbusmock template: an event producer answering GetState."""

BUS_NAME = "com.trelvo.test.Producer"
MAIN_OBJ = "/com/trelvo/Events"
MAIN_IFACE = "com.trelvo.Events"
SYSTEM_BUS = True


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ("GetState", "s", "a{sv}", 'ret = {"accessed": dbus.Boolean(True, variant_level=1)}'),
    ])
