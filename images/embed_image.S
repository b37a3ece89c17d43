/* Embeds one start-up image in the driver's read-only data, followed by its
   length in bytes twice as 32-bit little-endian values. TAVRO_IMAGE_PATH is
   the image file, given by the build. */
    .section .rodata.tavro_image, "a"
    .balign 16
    .globl DeviceImage
    .type DeviceImage, @object
DeviceImage:
    .incbin TAVRO_IMAGE_PATH
DeviceImageEnd:
    .size DeviceImage, DeviceImageEnd - DeviceImage
    .balign 4
    .globl DeviceImageLength
    .type DeviceImageLength, @object
DeviceImageLength:
    .long DeviceImageEnd - DeviceImage
    .long DeviceImageEnd - DeviceImage
    .size DeviceImageLength, 8
    .section .note.GNU-stack, "", @progbits
