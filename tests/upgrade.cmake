# The UPGRADE protocol: the emulated device, the host entity, and the update of a running module.
qc_test(NAME test_upgrade_device SOURCES test_upgrade_device.cpp LABELS unit)
qc_test(NAME test_upgrade_entity SOURCES test_upgrade_entity.cpp LABELS unit tsan)
qc_test(NAME e2e_update SOURCES e2e_update.cpp LABELS e2e netns TIMEOUT 300 FILTER "-*.Slow*")
# Cases that wait out a run's bounds on purpose, beside a module made slow.
qc_test(NAME e2e_update_slow SOURCES e2e_update.cpp LABELS e2e netns slow TIMEOUT 300
        FILTER "*.Slow*")
qc_test(NAME test_upgrade_reconnect SOURCES test_upgrade_reconnect.cpp LABELS slow)
qc_test(NAME e2e_update_usb SOURCES e2e_update_usb.cpp WRAPPER umockdev-wrapper LABELS e2e usb tsan)
qc_test(NAME test_upgrade_update SOURCES test_upgrade_update.cpp LABELS unit netns)
qc_test(NAME e2e_update_tcp_usb SOURCES e2e_update_tcp_usb.cpp WRAPPER umockdev-wrapper LABELS e2e usb netns tsan)
