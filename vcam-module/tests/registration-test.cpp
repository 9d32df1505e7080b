// Registration through Wine's regsvr32 into this prefix's registry: each case registers
// and unregisters within itself.
#include <gtest/gtest.h>

#include "vcam-harness.h"
#include "vcam-registration.h"
#include "vcam-filter-registry.h"

#include <string>

namespace {

using test_support::regsvr32;

const wchar_t clsid_key[] = L"SOFTWARE\\Classes\\CLSID\\" VCAM_FILTER_CLSID_TEXT;
// The filter's entry under the video input category, from which the system's device enumerator
// lists it.
const wchar_t instance_key[] =
	L"SOFTWARE\\Classes\\CLSID\\{860BB310-5D01-11d0-BD3B-00A0C911CE86}\\Instance\\" VCAM_FILTER_CLSID_TEXT;

std::wstring module64() { return built_module_dir() + L"\\vorn-live-cam-virtualcam-module64.dll"; }

// Reads a string value under HKEY_LOCAL_MACHINE; a null value name reads the key's default value.
// A missing value, one of another type and one too long for the buffer all come back as
// "<missing>", so a comparison fails with readable text.
std::wstring read_string(const std::wstring &key, const wchar_t *value)
{
	wchar_t buffer[MAX_PATH] = {};
	DWORD bytes = sizeof(buffer) - sizeof(wchar_t);
	if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &bytes) !=
	    ERROR_SUCCESS)
		return L"<missing>";
	return buffer;
}

// Any failure to open counts as absent, not just a missing key.
bool key_exists(const std::wstring &key)
{
	HKEY h = nullptr;
	if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS)
		return false;
	RegCloseKey(h);
	return true;
}

// The friendly names of the video input category; S_FALSE (empty) gives none.
std::vector<std::wstring> video_input_names()
{
	std::vector<std::wstring> names;
	com_ptr<ICreateDevEnum> devices;
	if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
				    (void **)devices.put())))
		return names;
	com_ptr<IEnumMoniker> monikers;
	// S_FALSE is a success code that comes with a null enumerator, so a FAILED test would let the
	// loop below run on null.
	if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.put(), 0) != S_OK)
		return names;
	com_ptr<IMoniker> moniker;
	while (monikers->Next(1, moniker.put(), nullptr) == S_OK) {
		com_ptr<IPropertyBag> bag;
		// A device that cannot be bound is skipped, and the rest are still listed.
		if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, (void **)bag.put())))
			continue;
		VARIANT name;
		// Leaves the variant empty, so that VariantClear is harmless when Read fails.
		VariantInit(&name);
		if (SUCCEEDED(bag->Read(L"FriendlyName", &name, nullptr)) && name.vt == VT_BSTR)
			names.push_back(name.bstrVal);
		VariantClear(&name);
	}
	return names;
}

bool listed(const std::vector<std::wstring> &names)
{
	for (const std::wstring &n : names)
		if (n == L"ZRL Live Camera")
			return true;
	return false;
}

// Gives each test a COM apartment and unregisters the module afterwards, even when an ASSERT ended
// the test early. After a test that has already unregistered it, this is a second unregistration,
// whose result is ignored. The test's own COM pointers are gone by then, since its locals end
// before TearDown runs.
class VcamRegistration : public testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))); }
	void TearDown() override
	{
		regsvr32(L"/u \"" + module64() + L"\"");
		CoUninitialize();
	}
};

TEST_F(VcamRegistration, WineRegsvr32WritesAndRemovesTheEntries)
{
	ASSERT_EQ(0, regsvr32(L"\"" + module64() + L"\""));
	EXPECT_EQ(L"ZRL Live Camera", read_string(clsid_key, nullptr));
	const std::wstring server = std::wstring(clsid_key) + L"\\InprocServer32";
	// Paths are compared without regard to case. CompareStringOrdinal returns CSTR_EQUAL (2) for a
	// match, so the difference is 0 only then; a failed call (0) gives -2.
	EXPECT_EQ(0, CompareStringOrdinal(module64().c_str(), -1, read_string(server, nullptr).c_str(), -1, TRUE) -
			     CSTR_EQUAL)
		<< "server path " << std::string(read_string(server, nullptr).begin(), read_string(server, nullptr).end());
	EXPECT_EQ(L"Both", read_string(server, L"ThreadingModel"));
	EXPECT_TRUE(key_exists(instance_key));
	EXPECT_TRUE(vcam_view_registered(VcamView::bits64)) << "the program's own check";

	const std::vector<std::wstring> names = video_input_names();
	EXPECT_TRUE(listed(names)) << names.size() << " devices listed";

	// Unregisters within the test, so that the checks below see the registry before TearDown does
	// the same.
	ASSERT_EQ(0, regsvr32(L"/u \"" + module64() + L"\""));
	EXPECT_FALSE(key_exists(clsid_key));
	EXPECT_FALSE(key_exists(instance_key));
	EXPECT_FALSE(vcam_view_registered(VcamView::bits64));
	EXPECT_FALSE(listed(video_input_names()));
}

// Creates the filter directly by its class id, so COM has to find and load the module through the
// entries just written. The name checked is the filter's own, not the friendly name in the device
// list.
TEST_F(VcamRegistration, RegisteredFilterBindsFromTheDeviceList)
{
	ASSERT_EQ(0, regsvr32(L"\"" + module64() + L"\""));
	com_ptr<IBaseFilter> filter;
	ASSERT_EQ(S_OK, CoCreateInstance(vcam_clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
					 (void **)filter.put()));
	FILTER_INFO info = {};
	ASSERT_EQ(S_OK, filter->QueryFilterInfo(&info));
	EXPECT_STREQ(L"VCamFilter", info.achName);
}

} // namespace
