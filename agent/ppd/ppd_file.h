// Processor driver files: <driver directory>/<name>.ppd. The reader loads and checks a whole
// file (magic in either byte order, length, name, CRC-16); the two-slot store keeps the
// images of the processors that are open.
//
// Images are shared: the store hands out shared references, so replacing or freeing a slot
// never invalidates an image a processor still uses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/ppd/ppd_format.h"
#include "agent/ppd/ppd_image.h"

// Driver directory (at most 400 characters) and its "known" flag.
void InitialisePpdPathDetails();
// Sets the driver directory (the agent takes it from its "ppdpath" setting). A null, empty
// or over-long directory leaves it unknown; the result is the known flag.
bool SetPpdFilePath(const char* directory);
bool IsPpdPathKnown();
// Copies the directory (empty when unknown) and gives the known flag.
bool ReturnPpdFilePath(std::string* directory);
// directory + "/" + name + ".ppd". False when the directory is unknown (path "/" + name +
// ".ppd"), and false with an empty path when the name is not a plain identifier (letters,
// digits, '_', '-') or a length limit is passed.
bool GetPathToConfigFile(const char* name, std::string* path);

// File level: 0 read and checked, 1 missing / directory unknown / name unusable, 2 bad,
// 3 out of memory. The image is left empty on any failure.
int GetConfigAndReturnEntireFile(const char* name, std::unique_ptr<ppd::PpdImage>* image);
int GetConfigAndReturnHeader(const char* name, uint8_t header[64]);
// The family character (' ' when the file cannot be used); 0, 21 missing, 23 bad, 1 memory.
int GetConfigAndReadFamily(const char* name, char* family);

// Store level (slots 0 and 1).
void InitialiseConfigurationData();
// Reads `name` into the next slot; 0, 21 missing, 23 bad or 1 out of memory. The slot is
// used even when the read fails. A third read replaces slot 1.
int ReadInConfigurationFile(const char* name, int* slot);
// The slot's length always, its image when it holds one with status 0; result the status.
int GetConfigData(int slot, std::shared_ptr<ppd::PpdImage>* image, uint32_t* length);
int GetConfigFamily(int slot, char* family);
int GetConfigVersion(int slot, uint16_t* version);
void CleanUpConfigMemory();
int GetDeviceCount();
void NoteConnectionOpen(int slot);
void NoteConnectionClosed(int slot);
int IsConnectionOpen(int slot);
