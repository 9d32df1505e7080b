// Monitor duplication: Wine refuses it, so the registry, the per-frame flag and the
// copy are driven through a stand-in duplication object.

#include "d3d11-test-device.h"

extern "C" {
// C linkage leaves parameter types out of the symbol name, so a signature here that drifts from
// its definition still links. Keep these declarations in step with the module by hand.
__declspec(dllexport) gs_duplicator_t *device_duplicator_create(gs_device_t *, int);
__declspec(dllexport) void gs_duplicator_destroy(gs_duplicator_t *);
__declspec(dllexport) bool gs_duplicator_update_frame(gs_duplicator_t *);
__declspec(dllexport) gs_texture_t *gs_duplicator_get_texture(gs_duplicator_t *);
__declspec(dllexport) gs_color_space gs_duplicator_get_color_space(gs_duplicator_t *);
__declspec(dllexport) float gs_duplicator_get_sdr_white_level(gs_duplicator_t *);
__declspec(dllexport) bool device_get_duplicator_monitor_info(gs_device_t *, int, gs_monitor_desc *);
__declspec(dllexport) int device_duplicator_get_monitor_index(gs_device_t *, void *);
__declspec(dllexport) void device_begin_frame(gs_device_t *);
__declspec(dllexport) gs_color_format gs_texture_get_color_format(const gs_texture_t *);
}

namespace {

// Hands out one desktop texture, then the results it is told to give.
class StandInDuplication : public IDXGIOutputDuplication {
public:
	explicit StandInDuplication(ID3D11Texture2D *desktop) { com_set(desktop_, desktop); }

	// The three accepted interfaces form one single-inheritance chain, so the same pointer serves
	// for each of them. A successful query adds a reference that the caller has to release.
	HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **out) override
	{
		if (riid == __uuidof(IUnknown) || riid == __uuidof(IDXGIObject) ||
		    riid == __uuidof(IDXGIOutputDuplication)) {
			*out = this;
			AddRef();
			return S_OK;
		}
		*out = nullptr;
		return E_NOINTERFACE;
	}
	ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
	ULONG STDMETHODCALLTYPE Release() override
	{
		// The new count is kept in a local because refs_ no longer exists once the object has
		// deleted itself.
		const ULONG r = --refs_;
		if (!r)
			delete this;
		return r;
	}
	HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, UINT, const void *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE SetPrivateDataInterface(REFGUID, const IUnknown *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, UINT *, void *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetParent(REFIID, void **) override { return E_NOTIMPL; }
	// Writes nothing, so a caller that reads the description afterwards sees whatever it had put
	// there.
	void STDMETHODCALLTYPE GetDesc(DXGI_OUTDUPL_DESC *) override {}
	HRESULT STDMETHODCALLTYPE AcquireNextFrame(UINT, DXGI_OUTDUPL_FRAME_INFO *info, IDXGIResource **resource) override
	{
		acquires++;
		// The frame info is zeroed on each call, so LastPresentTime and AccumulatedFrames read 0
		// even when an image is handed out.
		memset(info, 0, sizeof(*info));
		// A result other than S_OK leaves the resource pointer unwritten, so the caller must check
		// the result first. The value stays in force until the test changes it.
		if (next != S_OK)
			return next;
		// The query adds a reference on the desktop texture, which the caller owns and must
		// release.
		return desktop_->QueryInterface(__uuidof(IDXGIResource), (void **)resource);
	}
	HRESULT STDMETHODCALLTYPE GetFrameDirtyRects(UINT, RECT *, UINT *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetFrameMoveRects(UINT, DXGI_OUTDUPL_MOVE_RECT *, UINT *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE GetFramePointerShape(UINT, void *, UINT *, DXGI_OUTDUPL_POINTER_SHAPE_INFO *) override
	{
		return E_NOTIMPL;
	}
	HRESULT STDMETHODCALLTYPE MapDesktopSurface(DXGI_MAPPED_RECT *) override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE UnMapDesktopSurface() override { return E_NOTIMPL; }
	HRESULT STDMETHODCALLTYPE ReleaseFrame() override
	{
		releases++;
		return S_OK;
	}

	int acquires = 0;
	int releases = 0;
	HRESULT next = S_OK;

private:
	// Being private, the destructor rules out stack instances and outside deletes; Release is the
	// way to end the object.
	virtual ~StandInDuplication() = default;
	com_ptr<ID3D11Texture2D> desktop_;
	// Starts at 1 for whoever calls new, so the creator owes one Release.
	ULONG refs_ = 1;
};

} // namespace

TEST(D3D11Duplication, FrameFormatsMapToColourFormats)
{
	// The X8 format must stay distinct from the one with alpha, the typeless BGRA format resolves
	// to plain BGRA, and NV12 stands for a format without a mapping.
	const std::pair<DXGI_FORMAT, gs_color_format> cases[] = {
		{DXGI_FORMAT_R8G8B8A8_UNORM, GS_FMT_RGBA},       {DXGI_FORMAT_B8G8R8A8_UNORM, GS_FMT_BGRA},
		{DXGI_FORMAT_B8G8R8X8_UNORM, GS_FMT_BGRX},       {DXGI_FORMAT_R16G16B16A16_FLOAT, GS_FMT_RGBA16F},
		{DXGI_FORMAT_R10G10B10A2_UNORM, GS_FMT_R10G10B10A2}, {DXGI_FORMAT_B8G8R8A8_TYPELESS, GS_FMT_BGRA},
		{DXGI_FORMAT_NV12, GS_FMT_UNKNOWN},
	};
	for (const auto &c : cases)
		EXPECT_EQ(duplicator_frame_format(c.first), c.second) << c.first;
}

TEST_F(D3D11DeviceTest, DuplicationUnderWineAndThroughAStandIn)
{
	// The capture has to exist before the first create call, since the loop below searches that
	// call's log output.
	test_support::LogCapture log;
	EXPECT_EQ(device_duplicator_create(device, 0), nullptr);
	bool not_implemented = false;
	// One debug line must start with the function name and end in the HRESULT 80004001, which is
	// E_NOTIMPL. The bracketed code is ten characters long, hence the 10; the text between is left
	// open.
	for (const auto &line : log.snapshot())
		not_implemented |= line.first == LOG_DEBUG && line.second.rfind("device_duplicator_create: ", 0) == 0 &&
				   line.second.size() >= 10 && line.second.substr(line.second.size() - 10) == "(80004001)";
	EXPECT_TRUE(not_implemented);
	EXPECT_EQ(device_duplicator_create(device, 6), nullptr);
	// Exactly one such line shows that index 0 failed for another reason than its range.
	EXPECT_EQ(log.count(LOG_DEBUG, "device_duplicator_create: Invalid monitor index"), 1);

	// The -1 values cannot pass for a real answer, so a field left unwritten fails its check
	// below.
	gs_monitor_desc info = {-1, -1, -1, -1, -1};
	ASSERT_TRUE(device_get_duplicator_monitor_info(device, 0, &info));
	EXPECT_EQ(info.rotation_degrees, 0);
	EXPECT_EQ(info.x, 0);
	EXPECT_EQ(info.y, 0);
	EXPECT_EQ(info.cx, 1280);
	EXPECT_EQ(info.cy, 720);
	EXPECT_FALSE(device_get_duplicator_monitor_info(device, 6, &info));
	// The primary monitor holds the origin of the virtual desktop, so the point (0, 0) yields its
	// handle.
	EXPECT_EQ(device_duplicator_get_monitor_index(device, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY)), 0);
	EXPECT_EQ(device_duplicator_get_monitor_index(device, (void *)0x1234), -1);

	// A desktop of 4 x 2 BGRA texels.
	std::vector<uint8_t> desktop_pixels(4 * 2 * 4);
	// The 32 bytes run from 3 to 158 (31 * 5 + 3) without wrapping, so all differ and a swapped
	// channel, texel or row shows up.
	for (size_t i = 0; i < desktop_pixels.size(); i++)
		desktop_pixels[i] = (uint8_t)(i * 5 + 3);
	D3D11_TEXTURE2D_DESC td = {};
	td.Width = 4;
	td.Height = 2;
	td.MipLevels = 1;
	td.ArraySize = 1;
	td.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
	td.SampleDesc.Count = 1;
	td.BindFlags = D3D11_BIND_SHADER_RESOURCE;
	// The row pitch is 4 texels * 4 bytes = 16, and two rows make 32.
	D3D11_SUBRESOURCE_DATA srd = {desktop_pixels.data(), 16, 32};
	com_ptr<ID3D11Texture2D> desktop;
	ASSERT_EQ(device->device->CreateTexture2D(&td, &srd, desktop.put()), S_OK);

	StandInDuplication *stand_in = new StandInDuplication(desktop.get());
	gs_duplicator_t *first = duplicator_acquire(device, 1, stand_in);
	// Drops the creator's reference. The later reads of acquires and releases depend on the
	// duplicator holding its own.
	stand_in->Release();
	// Index 1 is already registered, so this call returns the existing object and counts as a
	// second user.
	gs_duplicator_t *second = device_duplicator_create(device, 1);
	EXPECT_EQ(first, second);
	EXPECT_EQ(gs_duplicator_get_sdr_white_level(first), 80.f);

	EXPECT_TRUE(gs_duplicator_update_frame(first));
	EXPECT_EQ(stand_in->acquires, 1);
	// The frame is given back within the update itself, so the texture checked next must be a copy
	// that outlives it.
	EXPECT_EQ(stand_in->releases, 1);
	gs_texture_t *frame = gs_duplicator_get_texture(first);
	ASSERT_NE(frame, nullptr);
	EXPECT_EQ(gs_texture_get_color_format(frame), GS_FMT_BGRA);
	EXPECT_EQ(gs_duplicator_get_color_space(first), GS_CSPACE_SRGB);
	EXPECT_EQ(read_back(frame, 4), desktop_pixels);

	// One image per frame.
	EXPECT_TRUE(gs_duplicator_update_frame(first));
	EXPECT_EQ(stand_in->acquires, 1);
	// Starting a new frame clears the per-frame flag; without it the next update would return
	// early and acquires would stay at 1.
	device_begin_frame(device);
	// A timeout means no new desktop image, which counts as success: the update returns true and
	// the earlier copy stays.
	stand_in->next = DXGI_ERROR_WAIT_TIMEOUT;
	EXPECT_TRUE(gs_duplicator_update_frame(first));
	EXPECT_EQ(stand_in->acquires, 2);
	// No new frame is begun here, so the false result also shows that a timeout leaves the
	// per-frame flag unset and the update tries again.
	stand_in->next = DXGI_ERROR_ACCESS_LOST;
	EXPECT_FALSE(gs_duplicator_update_frame(first));
	EXPECT_EQ(gs_duplicator_get_texture(first), frame);

	// Two users hold the object: this destroy leaves one, the create below makes it two again, and
	// the last two destroys bring it to zero.
	gs_duplicator_destroy(second);
	EXPECT_EQ(device_duplicator_create(device, 1), first);
	gs_duplicator_destroy(first);
	gs_duplicator_destroy(first);
	// Gone from the registry: a new request starts a real duplication, which Wine refuses.
	EXPECT_EQ(device_duplicator_create(device, 1), nullptr);
}
